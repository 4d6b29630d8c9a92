#pragma once
// The VLESS wire codec: request and response headers, the addons record, and the 2-byte length
// framing of UDP datagrams.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/protocol/headers.h"
#include "common/result.h"

namespace vexlo::proxy::vless::encoding {

inline constexpr uint8_t kVersion = 0;

// Header extension carried as a small protobuf record (flow = field 1, seed = field 2).
struct Addons {
  std::string flow;
  std::string seed;
};

// The record's protobuf bytes; Parse accepts fields in any order, skips unknown ones and fails
// on anything malformed ("failed to unmarshal addons protobuf value").
std::string SerializeAddons(const Addons& a);
Result<Addons> ParseAddons(std::span<const uint8_t> in);

// Only the Vision flow travels in the header: its record, prefixed by its length; any other
// flow is the single byte 0.
Status EncodeHeaderAddons(common::buf::Buffer& b, const Addons& a);
// The whole request header, appended to `b`: version, user ID, addons, command and, except for
// the mux and reverse commands, port and address. The user's account must be a VLESS account.
Status EncodeRequestHeader(common::buf::Buffer& b, const common::protocol::RequestHeader& h, const Addons& a);

// Reads one length byte and that many addons bytes from `r`.
asio::awaitable<Result<Addons>> DecodeHeaderAddons(std::shared_ptr<common::buf::ByteReader> r);
// Reads and checks the response header (version byte, then addons).
asio::awaitable<Result<Addons>> DecodeResponseHeader(std::shared_ptr<common::buf::ByteReader> r,
                                                     const common::protocol::RequestHeader& request);

// UDP body uplink: every buffer is one datagram, framed as a 2-byte big-endian length and the
// bytes, each in a buffer of its own. Empty datagrams and those longer than 8190 bytes are
// dropped without notice.
class MultiLengthPacketWriter final : public common::buf::Writer {
 public:
  explicit MultiLengthPacketWriter(std::shared_ptr<common::buf::Writer> w) : w_(std::move(w)) {}
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<common::buf::Writer> w_;
};

// UDP body downlink: one datagram per read, always in one buffer (a larger pooled one when it
// exceeds 8192 bytes). A zero length gives an empty list.
class LengthPacketReader final : public common::buf::Reader {
 public:
  explicit LengthPacketReader(std::shared_ptr<common::buf::ByteReader> r) : r_(std::move(r)) {}
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<common::buf::ByteReader> r_;
};

}  // namespace vexlo::proxy::vless::encoding
