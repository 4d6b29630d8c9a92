#pragma once
// The PROXY protocol header (versions 1 and 2) that a proxy in front of a server sends
// first, naming the original client and server addresses. Listeners read it; the direct
// outbound can write it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/net/destination.h"

namespace vexlo::transport::internet {

struct ProxyHeader {
  int version = 0;          // 1 or 2
  bool has_addresses = false;  // false for "PROXY UNKNOWN" and the version 2 LOCAL command
  common::net::Destination source;
  common::net::Destination destination;
};

struct ProxyParseResult {
  enum Status { kOk, kNeedMore, kInvalid } status = kInvalid;
  size_t consumed = 0;  // header length when kOk
  ProxyHeader header;
  std::string error;  // when kInvalid
};

// Longest header accepted: a version 1 line is at most 107 bytes; a version 2 header with
// its extensions at most this many (longer ones are refused instead of buffered).
inline constexpr size_t kMaxProxyHeader = 4096;

// Reads a header at the start of `data`. kNeedMore asks for more bytes; anything that cannot
// become a valid header is kInvalid.
ProxyParseResult ParseProxyHeader(std::span<const uint8_t> data);

// Appends a header for a connection from `source` to `destination` (both IP destinations of
// the same family; otherwise version 1 writes "PROXY UNKNOWN" and version 2 a LOCAL header).
void WriteProxyHeader(int version, const common::net::Destination& source, const common::net::Destination& destination,
                      std::vector<uint8_t>& out);

}  // namespace vexlo::transport::internet
