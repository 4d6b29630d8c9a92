#pragma once
// The Vision flow's framing and inner-TLS detection, without I/O: padded frames, their
// unframing state machine, the filter that recognises an inner TLS client and server hello,
// and the record checks the writer uses to decide when to stop padding.
//
// Frame: [16-byte user ID, first frame only] command(1) content-length(2, BE)
// padding-length(2, BE) content padding(zeros). One frame always fits one 8192-byte buffer.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/buf/multi_buffer.h"

namespace vexlo::proxy::vless {

enum class VisionCommand : uint8_t { kContinue = 0, kEnd = 1, kDirect = 2 };

// Largest content of one frame: 8192 - 16 (ID) - 5 (header).
inline constexpr int32_t kMaxVisionContent = 8171;

using UserId = std::array<uint8_t, 16>;

// [long-padding threshold, long-padding random range, long-padding target, short-padding range].
struct Testseed {
  std::array<uint32_t, 4> v = {900, 500, 900, 256};
  // Four or more values replace the defaults (extra ones are ignored); fewer keep them.
  static Testseed From(const std::vector<uint32_t>& configured);
};

// State of one direction's reader and writer. The client reads the downlink and writes the
// uplink; the server the reverse.
struct VisionHalf {
  // Reader.
  bool within_padding_buffers = true;
  bool reader_direct_copy = false;
  int32_t remaining_command = -1;
  int32_t remaining_content = -1;
  int32_t remaining_padding = -1;
  int32_t current_command = 0;
  // Writer.
  bool is_padding = true;
  bool writer_direct_copy = false;
};

// One per VLESS connection, shared by its writer and reader. Both run on the connection's io
// thread, so the shared filter fields need no lock.
struct TrafficState {
  explicit TrafficState(const UserId& id) : user_uuid(id) {}
  UserId user_uuid;
  int32_t number_of_packet_to_filter = 8;
  bool enable_mirt = false;
  bool is_tls12_or_above = false;
  bool is_tls = false;
  uint16_t cipher = 0;
  int32_t remaining_server_hello = -1;
  VisionHalf inbound;   // server side: uplink reader, downlink writer
  VisionHalf outbound;  // client side: downlink reader, uplink writer
};

// Debug messages of the flow; a null pointer means nobody wants them (nothing is formatted).
using VisionTrace = std::function<void(std::string_view)>;

// A uniformly random integer in [0, n) (0 when n is 0).
using RandFn = uint32_t (*)(uint32_t n);
uint32_t SecureRand(uint32_t n);

// One padded frame around `content` (may be null: padding only); `write_once_id` is written
// and emptied when it still holds the ID. Long padding brings short content up to about the
// target size; otherwise the padding is short and random. The content buffer is released.
common::buf::BufferPtr MirtPadding(common::buf::BufferPtr content, VisionCommand command,
                                   std::optional<UserId>& write_once_id, bool long_padding, const Testseed& seed,
                                   const VisionTrace* trace = nullptr, RandFn rand = SecureRand);

// Runs the unframing state machine of `half` over `b` and returns the content found (possibly
// empty). Counters carry over between calls, so frames may span buffers.
common::buf::BufferPtr MirtUnpadding(common::buf::BufferPtr b, const TrafficState& state, VisionHalf& half,
                                     const VisionTrace* trace = nullptr);

// After a read has been unframed: whether padding goes on, ends, or switches to direct copying.
// A connection without a record layer beneath (`direct_allowed` false, e.g. a packet session)
// takes "direct" as "end".
void UpdateReaderState(VisionHalf& half, bool direct_allowed, int64_t total_len, const VisionTrace* trace = nullptr);

// Looks at the buffers for an inner TLS client or server hello and records what it finds.
void MirtFilterTls(const common::buf::MultiBuffer& mb, TrafficState& state, const VisionTrace* trace = nullptr);

// True when the data is a whole number of complete TLS application-data records (an empty
// list counts).
bool IsCompleteRecord(const common::buf::MultiBuffer& mb);

// Cuts buffers too large for one frame (8171 bytes or more): at the last application-data
// record start when it lies in [21, 8171], else at 4096.
common::buf::MultiBuffer ReshapeMultiBuffer(common::buf::MultiBuffer mb, const VisionTrace* trace = nullptr);

// The writer's framing of one outgoing list while padding (`half.is_padding`); `direct_allowed`
// false turns every "direct" into "end". Returns the list to send.
common::buf::MultiBuffer PadOutgoing(common::buf::MultiBuffer mb, TrafficState& state, VisionHalf& half,
                                     std::optional<UserId>& write_once_id, const Testseed& seed, bool direct_allowed,
                                     const VisionTrace* trace = nullptr, RandFn rand = SecureRand);

// Name of a TLS 1.3 cipher suite for the log ("Old cipher: " + hex for unknown ones).
std::string CipherName(uint16_t cipher);

}  // namespace vexlo::proxy::vless
