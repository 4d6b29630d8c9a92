#pragma once
// TLS sniffing: the server name from a ClientHello.
#include <cstdint>
#include <span>
#include <string>

#include "common/errors/error.h"
#include "common/protocol/sniff_result.h"
#include "common/result.h"

namespace vexlo::common::protocol::tls {

// "not TLS header": not a TLS handshake record, or a ClientHello without a host name.
const Error& NotTlsHeader();
// "not client hello": a malformed ClientHello.
const Error& NotClientHello();

// Reads the host name from a handshake message (type, 3-byte length, ClientHello body).
// Errors: NotEnoughInformation() when too short to tell; NotClientHello() for a
// malformed message; NotTlsHeader() when no host name is present; NeedMoreData()
// when the host name holds a byte at or below 0x20, which is what unfilled (zero) bytes of
// a message still being assembled look like. Callers that hand over a complete message
// (SniffTLS) treat that last case as NotClientHello().
Result<std::string> ReadClientHello(std::span<const uint8_t> data);

// Sniffs the first TLS record of a TCP stream. Result protocol "tls" with the server name.
// Waits (NotEnoughInformation()) until the whole first record has arrived.
Result<SniffResult> SniffTLS(std::span<const uint8_t> payload);

}  // namespace vexlo::common::protocol::tls
