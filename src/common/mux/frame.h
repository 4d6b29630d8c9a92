#pragma once
// Frames of the multiplexing protocol (also used alone for XUDP): a 2-byte metadata length,
// the metadata (session ID, status, option, and for new sessions the target), then, when the
// option says so, a 2-byte data length and the data. Integers are big-endian.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/net/destination.h"
#include "common/result.h"

namespace vexlo::common::mux {

enum class SessionStatus : uint8_t { New = 1, Keep = 2, End = 3, KeepAlive = 4 };

inline constexpr uint8_t kOptionData = 0x01;
inline constexpr uint8_t kOptionError = 0x02;
// Longest metadata accepted from the wire.
inline constexpr int32_t kMaxMetadataLength = 512;

using GlobalID = std::array<uint8_t, 8>;

struct FrameMetadata {
  net::Destination target;
  uint16_t session_id = 0;
  uint8_t option = 0;
  SessionStatus status = SessionStatus::New;
  GlobalID global_id{};

  // Appends the 2-byte length and the metadata to `b`. `endpoint` is the datagram endpoint of
  // the data this frame carries, when it has one: a New frame then also carries the global ID,
  // any other frame names the endpoint.
  Status WriteTo(buf::Buffer& b, const std::optional<net::Destination>& endpoint) const;

  // Parses metadata (the bytes after the length) as a client receives it.
  static Result<FrameMetadata> Parse(std::span<const uint8_t> meta);
};

// The network byte, port and address at the start of `in` (a UDP or TCP endpoint); `*used`
// receives their length.
Result<net::Destination> ParseEndpoint(std::span<const uint8_t> in, size_t* used);

// Reads a 2-byte metadata length (at most 512: "invalid metalen " + length) and that many bytes
// into `b` (cleared first). The length is returned; end of stream before it is eof().
asio::awaitable<Result<int32_t>> ReadMetadata(std::shared_ptr<buf::ByteReader> r, buf::Buffer& b);

// Reads a 2-byte data length and the data into one buffer (a larger pooled one beyond 8192
// bytes). `limit` bounds the length ("packet size too large: " + length).
asio::awaitable<Result<buf::BufferPtr>> ReadData(std::shared_ptr<buf::ByteReader> r, int32_t limit);

}  // namespace vexlo::common::mux
