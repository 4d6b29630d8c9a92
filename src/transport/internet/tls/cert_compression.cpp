/*
 * Rebuilds a Certificate handshake message from a CompressedCertificate body. It reads the
 * algorithm, the uncompressed length and the compressed bytes, then checks that the algorithm was
 * offered and that the length is in range. It writes the four-byte handshake header and
 * decompresses with zlib or Brotli straight after it, accepting only output of exactly the
 * announced length.
 */
#include "transport/internet/tls/cert_compression.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>

namespace vexlo::transport::internet::tls {

namespace {
constexpr std::string_view kPkg = "transport/internet/tls";
constexpr size_t kMaxCertificateMessage = 256 * 1024;
}  // namespace

Result<Bytes> DecompressCertificateMessage(std::span<const uint8_t> body, std::span<const uint16_t> offered) {
  // The three fields are read in a row and done() is checked once after them, so trailing bytes
  // cause the malformed error.
  WireReader r(body);
  uint16_t algorithm = r.u16();
  uint32_t length = r.u24();
  auto data = r.vec24();
  if (!r.done()) return Error::New(kPkg, "tls: malformed CompressedCertificate");
  if (std::find(offered.begin(), offered.end(), algorithm) == offered.end())
    return Error::New(kPkg, "tls: server used an unoffered certificate compression " + std::to_string(algorithm));
  // The length is checked before allocating, so a peer cannot make this allocate more than 256 KiB
  // plus the header.
  if (length == 0 || length > kMaxCertificateMessage) return Error::New(kPkg, "tls: bad uncompressed certificate length");
  Bytes out(4 + length);
  // 11 is the Certificate handshake type, followed by the 24-bit length big-endian. For example,
  // length 0x012345 gives the bytes 0B 01 23 45.
  out[0] = 11;
  out[1] = static_cast<uint8_t>(length >> 16);
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
  bool ok = false;
  if (algorithm == 2) {
    // n starts as the buffer's capacity and comes back as the bytes produced; requiring n ==
    // length rejects output shorter than announced.
    size_t n = length;
    ok = BrotliDecoderDecompress(data.size(), data.data(), &n, out.data() + 4) == BROTLI_DECODER_RESULT_SUCCESS && n == length;
  } else if (algorithm == 1) {
    uLongf n = length;
    ok = uncompress(out.data() + 4, &n, data.data(), data.size()) == Z_OK && n == length;
  } else {
    return Error::New(kPkg, "tls: certificate compression " + std::to_string(algorithm) + " is not supported by this build");
  }
  if (!ok) return Error::New(kPkg, "tls: failed to decompress the certificate");
  return out;
}

}  // namespace vexlo::transport::internet::tls
