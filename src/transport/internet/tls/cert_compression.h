#pragma once
// Certificate compression (RFC 8879): the decoders for a CompressedCertificate message.
#include <cstdint>
#include <span>

#include "common/result.h"
#include "transport/internet/tls/wire.h"

namespace vexlo::transport::internet::tls {

// From the body of a CompressedCertificate message, the Certificate message it carries
// (header included). The algorithm must be one of `offered`; the result must have exactly the
// announced length, at most 256 KiB.
Result<Bytes> DecompressCertificateMessage(std::span<const uint8_t> body, std::span<const uint16_t> offered);

}  // namespace vexlo::transport::internet::tls
