/*
 * Dials a REALITY server through a browser-like TLS 1.3 handshake. UClient builds a DialState and
 * hooks it into the TLS client. SealHello writes a sealed token into the ClientHello session id
 * and keeps the derived AuthKey. VerifyPeer then checks the server certificate for a proof made
 * with that key. A verified server yields the TLS connection. Any other server that passes normal
 * certificate verification gets the spider started on the connection, and the dial fails after a
 * random pause. SealSessionId and OpenSessionId are the two matching halves of the token scheme.
 */
#include "transport/internet/reality/reality.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "common/crypto/aead.h"
#include "common/crypto/hash.h"
#include "common/crypto/mldsa65.h"
#include "common/crypto/rand.h"
#include "common/errors/logging.h"
#include "common/serial/typed_message.h"
#include "common/session/log_context.h"
#include "transport/internet/security.h"
#include "transport/internet/reality/spider.h"
#include "transport/internet/tls/keylog.h"
#include "transport/internet/tls/profile.h"
#include "transport/internet/tls/verify.h"

namespace vexlo::transport::internet::reality {

namespace {

constexpr std::string_view kPkg = "transport/internet/reality";
namespace crypto = common::crypto;
using tls::Bytes;

// A byte list as the diagnostic lines print it: "[1 2 3]".
std::string ByteList(std::span<const uint8_t> b) {
  // Bytes are printed in decimal, separated by spaces.
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) s += (i ? " " : "") + std::to_string(b[i]);
  return s + "]";
}

// What the hello hook, the verification hook and the dialler share for one dial.
struct DialState {
  std::shared_ptr<const Config> config;
  std::string local;
  std::string server_name;
  const tls::HelloProfile* profile = nullptr;
  crypto::Bytes32 auth_key{};
  bool sealed = false;
  bool verified = false;
};

// The fingerprint profile's name with its underscores removed, for the error message.
std::string ProfileText(const tls::HelloProfile& p) {
  std::string s;
  for (char c : p.name)
    if (c != '_') s += c;
  return s;
}

// The hello hook: the token sealed into the session id (the retried hello after a
// HelloRetryRequest keeps the first one's id).
Status SealHello(DialState& s, tls::ClientHelloInfo& hello) {
  // A second call, for the hello retried after a HelloRetryRequest, leaves the hello untouched.
  if (s.sealed) return {};
  const Config& c = *s.config;
  std::memset(hello.raw.data() + kSessionIdOffset, 0, 32);
  if (c.show)
    std::printf("REALITY localAddr: %s\thello.SessionId[:16]: %s\n", s.local.c_str(),
                ByteList({hello.raw.data() + kSessionIdOffset, 16}).c_str());
  if (c.public_key.size() != 32) return Error::New(kPkg, "REALITY: publicKey == nil");
  std::optional<crypto::Bytes32> priv;
  // An X25519 key share is preferred over a hybrid one. The first share of the wanted group
  // supplies the private key used for the token.
  for (uint16_t want : {tls::group::kX25519, tls::group::kX25519MLKEM768})
    for (const auto& share : *hello.shares)
      if (!priv && share->group() == want) priv = share->X25519Private();
  // Without an X25519-based share there is no key to agree the AuthKey with.
  if (!priv)
    return Error::New(kPkg, "Current fingerprint " + ProfileText(*s.profile) +
                                " does not support TLS 1.3, REALITY handshake cannot establish.");
  // The Unix time is truncated to 32 bits.
  auto key = SealSessionId(hello.raw, *priv, c.public_key, static_cast<uint32_t>(std::time(nullptr)), c.short_id);
  if (!key) return key.error();
  s.auth_key = *key;
  s.sealed = true;
  if (c.show)
    std::printf("REALITY localAddr: %s\tuConn.AuthKey[:16]: %s\tAEAD: %s\n", s.local.c_str(),
                ByteList({s.auth_key.data(), 16}).c_str(), "AES-256-GCM");
  return {};
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// The REALITY proof in the leaf, else the browser's chain check.
Status VerifyPeer(DialState& s, tls::HandshakeState& st) {
  const Config& c = *s.config;
  if (c.show) {
    std::printf("REALITY localAddr: %s\tis using X25519MLKEM768 for TLS' communication: %s\n", s.local.c_str(),
                st.group == tls::group::kX25519MLKEM768 ? "true" : "false");
    std::printf("REALITY localAddr: %s\tis using ML-DSA-65 for cert's extra verification: %s\n", s.local.c_str(),
                c.mldsa65_verify.empty() ? "false" : "true");
  }
  // The leaf is the first certificate the server sent.
  const Bytes& der = st.peer_certificates.front();
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Deleter> leaf(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
  // Only an Ed25519 leaf can carry the proof; any other key goes straight to normal chain
  // verification.
  if (key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) {
    uint8_t pub[32];
    size_t pub_len = sizeof pub;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf.get());
    if (EVP_PKEY_get_raw_public_key(key, pub, &pub_len) == 1 && pub_len == 32 && sig) {
      auto h = CertificateProof(s.auth_key, pub);
      std::span<const uint8_t> sig_bytes(ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig)));
      if (crypto::ConstantTimeEqual(h, sig_bytes)) {
        // Without an ML-DSA-65 key configured, the HMAC match alone verifies the server.
        if (c.mldsa65_verify.empty()) {
          s.verified = true;
          return {};
        }
        // The ML-DSA-65 signature is read from the leaf's first extension. It signs HMAC-SHA512
        // under the AuthKey over the public key, the ClientHello and the ServerHello, in that
        // order.
        if (X509_get_ext_count(leaf.get()) > 0) {
          crypto::Hmac mac(crypto::HashKind::Sha512, s.auth_key);
          mac.Update(pub);
          mac.Update(st.client_hello);
          mac.Update(st.server_hello);
          auto h2 = mac.Sum();
          const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(leaf.get(), 0));
          std::span<const uint8_t> proof(ASN1_STRING_get0_data(v), static_cast<size_t>(ASN1_STRING_length(v)));
          if (crypto::MlDsa65Verify(c.mldsa65_verify, h2.span(), proof)) {
            s.verified = true;
            return {};
          }
        }
      }
    }
  }
  // A failed proof falls back to browser verification. Success here lets the handshake finish with
  // verified still false, which UClient treats as the real site.
  tls::VerifySettings v;
  v.server_name = s.server_name;
  return tls::VerifyServer(st.peer_certificates, v, &st.verified_name);
}

asio::awaitable<void> Sleep(int64_t ms) {
  // Zero or negative durations return at once.
  if (ms <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<ConnResult> Client(SessionContext ctx, std::shared_ptr<stat::Connection> conn, common::net::Destination dest,
                                   std::shared_ptr<const MemoryStreamConfig> stream) {
  const Config* config = stream->SecuritySettingsAs<Config>();
  // The stream settings carry no REALITY record.
  if (!config) co_return Error::New(kPkg, "missing REALITY settings");
  auto r = co_await UClient(ctx, conn, *config, dest);
  if (!r) common::errors::LogInfo(common::session::LogContext(ctx.get()), kPkg, "REALITY handshake with ", dest.String(), " failed: ", r.error().String());
  co_return r;
}

}  // namespace

crypto::Bytes32 DeriveAuthKey(std::span<const uint8_t> shared, std::span<const uint8_t> hello_random) {
  static constexpr uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  // Only the random's first 20 bytes serve as salt; its last 12 are the sealing nonce.
  auto prk = crypto::HkdfExtract(crypto::HashKind::Sha256, hello_random.first(20), shared);
  crypto::Bytes32 key{};
  (void)crypto::HkdfExpand(crypto::HashKind::Sha256, prk.span(), kInfo, key);
  return key;
}

Result<crypto::Bytes32> SealSessionId(std::span<uint8_t> raw, std::span<const uint8_t> x25519_private,
                                      std::span<const uint8_t> server_public, uint32_t unix_time, std::span<const uint8_t> short_id) {
  // The hello must reach at least 71 bytes (offset 39 plus the 32-byte id).
  if (raw.size() < kSessionIdOffset + 32) return Error::New(kPkg, "REALITY: malformed client hello");
  // The random starts after the 4-byte handshake header and the 2-byte version. The id follows the
  // random and its one-byte length, which gives offset 39.
  std::span<uint8_t> random = raw.subspan(6, 32), sid = raw.subspan(kSessionIdOffset, 32);
  std::array<uint8_t, 32> token{};
  // Token layout: bytes 0-2 hold the version, byte 3 stays zero, and bytes 4-7 hold the time in
  // big-endian order (0x01020304 gives 1, 2, 3, 4). The short id starts at byte 8.
  std::copy(kTokenVersion.begin(), kTokenVersion.end(), token.begin());
  token[4] = static_cast<uint8_t>(unix_time >> 24);
  token[5] = static_cast<uint8_t>(unix_time >> 16);
  token[6] = static_cast<uint8_t>(unix_time >> 8);
  token[7] = static_cast<uint8_t>(unix_time);
  std::copy_n(short_id.begin(), std::min<size_t>(short_id.size(), 24), token.begin() + 8);
  auto shared = crypto::X25519(x25519_private, server_public);
  if (!shared) return Error::New(kPkg, "REALITY: SharedKey == nil");
  auto key = DeriveAuthKey(*shared, random);
  auto aead = crypto::Aead::New(crypto::AeadKind::Aes256Gcm, key);
  if (!aead) return aead.error();
  // The id is zeroed before sealing, so the additional data is the hello with an all-zero id, as
  // OpenSessionId rebuilds it.
  std::fill(sid.begin(), sid.end(), 0);
  // Only the token's first 16 bytes are sealed, so only short_id bytes 8-15 are kept. The 16-byte
  // GCM tag fills the id's second half.
  if (auto e = aead->Seal(random.subspan(20, 12), raw, token, 16)) return e;
  // The token is copied in only after sealing, so the additional data never contains it.
  std::copy(token.begin(), token.end(), sid.begin());
  return key;
}

Result<std::array<uint8_t, 16>> OpenSessionId(std::span<const uint8_t> raw, const crypto::Bytes32& auth_key) {
  if (raw.size() < kSessionIdOffset + 32) return Error::New(kPkg, "REALITY: malformed client hello");
  // The additional data copy has its id zeroed, mirroring SealSessionId.
  Bytes aad(raw.begin(), raw.end());
  std::array<uint8_t, 32> token;
  std::copy_n(raw.begin() + kSessionIdOffset, 32, token.begin());
  std::fill_n(aad.begin() + kSessionIdOffset, 32, 0);
  auto aead = crypto::Aead::New(crypto::AeadKind::Aes256Gcm, auth_key);
  if (!aead) return aead.error();
  // The nonce starts at offset 26, which is random[20:32].
  auto n = aead->Open(raw.subspan(6 + 20, 12), aad, token);
  if (!n) return n.error();
  std::array<uint8_t, 16> out;
  std::copy_n(token.begin(), 16, out.begin());
  return out;
}

std::array<uint8_t, 64> CertificateProof(const crypto::Bytes32& auth_key, std::span<const uint8_t> ed25519_public) {
  // The proof is the full 64-byte SHA-512 HMAC digest.
  auto d = crypto::HmacOf(crypto::HashKind::Sha512, auth_key, ed25519_public);
  std::array<uint8_t, 64> out;
  std::copy_n(d.bytes.begin(), 64, out.begin());
  return out;
}

asio::awaitable<ConnResult> UClient(SessionContext ctx, std::shared_ptr<common::net::Conn> conn, Config config,
                                    common::net::Destination dest) {
  auto log = common::session::LogContext(ctx.get());
  auto s = std::make_shared<DialState>();
  auto cfg = std::make_shared<const Config>(std::move(config));
  s->config = cfg;
  s->local = conn->LocalAddr().String();
  tls::ClientOptions o;
  // The value "none" turns the key log off, the same as leaving it empty.
  if (!cfg->master_key_log.empty() && cfg->master_key_log != "none") {
    auto kl = tls::KeyLog::Open(cfg->master_key_log);
    if (kl)
      o.key_log = *kl;
    else
      common::errors::LogError(log, kPkg, "failed to open ", cfg->master_key_log, " as master key log");
  }
  // A domain destination supplies its name; any other destination supplies its address text.
  s->server_name = cfg->server_name.empty() ? (dest.address.IsDomain() ? dest.address.Domain() : dest.address.String())
                                            : cfg->server_name;
  o.server_name = s->server_name;
  auto profile = tls::LookupFingerprint(cfg->fingerprint);
  // Fails both when the lookup fails and when it finds no profile.
  if (!profile || !*profile) co_return Error::New(kPkg, "REALITY: failed to get fingerprint").AtError();
  s->profile = *profile;
  o.profile = *profile;
  // Both hooks capture the DialState by shared_ptr, so it lives as long as the TLS options hold
  // them.
  o.edit_hello = [s](tls::ClientHelloInfo& h) { return SealHello(*s, h); };
  o.verify = [s](tls::HandshakeState& st) { return VerifyPeer(*s, st); };
  auto uconn = tls::Conn::Client(conn, std::move(o));
  // An error from a hook, such as a failed seal or failed verification, aborts the handshake here.
  if (auto e = co_await uconn->Handshake()) co_return e;
  if (cfg->show) std::printf("REALITY localAddr: %s\tuConn.Verified: %s\n", s->local.c_str(), s->verified ? "true" : "false");
  if (s->verified) {
    // Read-ahead is turned on only for a verified REALITY server.
    uconn->set_read_ahead(true);
    co_return std::shared_ptr<stat::Connection>(uconn);
  }

  common::errors::LogError(log, kPkg, "REALITY: received real certificate (potential MITM or redirection)");
  auto ex = co_await asio::this_coro::executor;
  // The spider takes over the connection on its own coroutine. The dial then fails after a random
  // pause between spider_y[8] and spider_y[9] milliseconds.
  asio::co_spawn(ex, RunSpider(uconn, cfg, s->server_name, s->local), asio::detached);
  co_await Sleep(crypto::RandBetween(cfg->spider_y[8], cfg->spider_y[9]));
  co_return Error::New(kPkg, "REALITY: processed invalid connection").AtWarning();
}

Status Register() {
  // The settings record must be registered before the layer that reads it.
  if (auto err = common::serial::RegisterRecord<Config>()) return err;
  SecurityLayer layer;
  layer.client = Client;
  return RegisterSecurityLayer(std::string(Config::kTypeName), std::move(layer));
}

}  // namespace vexlo::transport::internet::reality
