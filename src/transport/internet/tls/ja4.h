#pragma once
// The JA4 fingerprint of a ClientHello.
#include <span>
#include <string>

#include "common/result.h"

namespace vexlo::transport::internet::tls {

// From a ClientHello handshake message (header included), e.g. "t13d1516h2_8daaf6152771_e5627efa2ab1".
Result<std::string> Ja4(std::span<const uint8_t> client_hello);

}  // namespace vexlo::transport::internet::tls
