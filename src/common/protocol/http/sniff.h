#pragma once
// HTTP/1 request sniffing: recognises a request by its method and takes the domain from its
// Host header.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/protocol/sniff_result.h"
#include "common/result.h"

namespace vexlo::common::protocol::http {

// "not an HTTP method": the payload starts with no known request method.
const Error& NotAnHttpMethod();

// Request attributes (lower-cased header names, ":method", ":path") as the session content
// keeps them.
using Attributes = std::map<std::string, std::string>;

// A host and port as given in a Host header. `host` is the address in its printed form: an
// IP address normalised (IPv6 in brackets, an IPv4-mapped IPv6 address as IPv4), a domain
// exactly as written.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// Parses "host", "host:port", "[v6]" or "[v6]:port". Without a port (or with an empty
// one) the port is `default_port`.
Result<HostPort> ParseHost(std::string_view text, uint16_t default_port);

// Sniffs an HTTP/1 request. Result protocol "http1" with the Host header's host. Errors:
// NotEnoughInformation() (too short to tell, or no Host header yet), NotAnHttpMethod(),
// or the Host header's parse error.
//
// Only complete lines count: a last piece without its line feed may be a header cut at a
// segment boundary and is left for a later call with more bytes.
//
// When `attributes` is given and empty, the request's header fields (lower-cased names,
// trimmed values) and ":method" / ":path" from the request line are stored in it, but only
// once they are final: when the Host header was found or the header block is complete.
// A partial header block records nothing, so a later call with more bytes still can.
Result<SniffResult> SniffHTTP(std::span<const uint8_t> payload, Attributes* attributes = nullptr);

}  // namespace vexlo::common::protocol::http
