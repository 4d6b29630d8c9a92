// libFuzzer target for what a TLS client reads from a server: the input is a server's byte
// stream. It is cut into records (each header checked as the record layer checks it), the
// handshake records' bodies are joined, and every whole handshake message is parsed by its
// type: ServerHello, EncryptedExtensions, Certificate (TLS 1.3 and 1.2 forms),
// CompressedCertificate (decoded, then parsed), CertificateVerify, NewSessionTicket,
// ServerKeyExchange; a ClientHello goes through JA4.
//
// Properties: nothing crashes or reads out of bounds; spans in a parsed message lie inside it;
// a parsed certificate list is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/internet/tls/cert_compression.h"
#include "transport/internet/tls/handshake_messages.h"
#include "transport/internet/tls/ja4.h"

namespace {

using namespace vexlo::transport::internet::tls;

void Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

void Message(std::span<const uint8_t> msg) {
  switch (msg[0]) {
    case 1: (void)Ja4(msg); break;
    case 2:
      if (auto m = ParseServerHello(msg)) {
        Inside(m->random, msg), Inside(m->session_id, msg), Inside(m->key_share, msg), Inside(m->cookie, msg);
        (void)m->HelloRetry(), (void)m->DowngradeSentinel();
      }
      break;
    case 4:
      if (auto m = ParseNewSessionTicket(msg)) Inside(m->ticket, msg), Inside(m->nonce, msg);
      break;
    case 8: (void)ParseEncryptedExtensions(msg); break;
    case 11:
      for (bool tls13 : {true, false})
        if (auto c = ParseCertificate(msg, tls13); c && c->empty()) std::abort();
      break;
    case 12:
      if (auto m = ParseServerKeyExchange(msg)) Inside(m->params, msg), Inside(m->public_key, msg), Inside(m->signature, msg);
      break;
    case 15:
      if (auto m = ParseCertificateVerify(msg)) Inside(m->signature, msg);
      break;
    case 25: {
      const uint16_t offered[] = {1, 2};
      if (auto plain = DecompressCertificateMessage(msg.subspan(4), offered)) {
        if (plain->size() < 4) std::abort();
        (void)ParseCertificate(*plain, true);
      }
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<uint8_t> hs;
  // The first byte says whether the record layer would have keys (ciphertext may be longer).
  bool encrypted = !in.empty() && (in[0] & 1);
  if (!in.empty()) in = in.subspan(1);
  while (in.size() >= 5) {
    if (CheckRecordHeader(in.first<5>(), encrypted)) break;
    size_t len = size_t{in[3]} << 8 | in[4];
    if (in.size() < 5 + len) break;
    if (in[0] == 22) hs.insert(hs.end(), in.begin() + 5, in.begin() + static_cast<ptrdiff_t>(5 + len));
    in = in.subspan(5 + len);
  }
  std::span<const uint8_t> rest(hs);
  while (rest.size() >= 4) {
    size_t len = size_t{rest[1]} << 16 | size_t{rest[2]} << 8 | rest[3];
    if (rest.size() < 4 + len) break;
    // A copy of exactly the message, so that a read past its end is caught.
    std::vector<uint8_t> msg(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(4 + len));
    Message(msg);
    rest = rest.subspan(4 + len);
  }
  return 0;
}
