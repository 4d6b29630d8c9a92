// The TLS 1.2 subset of the client, for servers that choose 1.2: ECDHE key exchange with the
// AEAD suites (AES-GCM, ChaCha20-Poly1305), the extended master secret, secure renegotiation's
// empty renegotiation_info, and no renegotiation afterwards. Runs from ClientHandshake()
// once the ServerHello says 1.2.
#include <algorithm>
#include <cstring>

#include "common/crypto/hash.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/handshake_messages.h"
#include "transport/internet/tls/keylog.h"
#include "transport/internet/tls/tls12.h"

namespace vexlo::transport::internet::tls {

namespace {

constexpr std::string_view kPkg = "transport/internet/tls";

// Every error is tagged with this package and its text starts with "tls: ".
Error err(std::string msg) { return Error::New(kPkg, "tls: " + std::move(msg)); }

using common::crypto::AeadKind;
using common::crypto::HashKind;

// fixed_iv and explicit_nonce follow the AEAD: AES-GCM takes 4 IV bytes from the key block and
// sends an 8-byte nonce in each record, while ChaCha20-Poly1305 takes all 12 from the key block
// and sends none.
const Tls12Suite kSuites[] = {
    {{0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", AeadKind::Aes128Gcm, HashKind::Sha256}, 4, 8},
    {{0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", AeadKind::Aes128Gcm, HashKind::Sha256}, 4, 8},
    {{0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", AeadKind::Aes256Gcm, HashKind::Sha384}, 4, 8},
    {{0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", AeadKind::Aes256Gcm, HashKind::Sha384}, 4, 8},
    {{0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", AeadKind::ChaCha20Poly1305, HashKind::Sha256}, 12, 0},
    {{0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", AeadKind::ChaCha20Poly1305, HashKind::Sha256}, 12, 0},
};

// Concatenates the spans, in order, into one new buffer.
Bytes Cat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::span<const uint8_t> Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

const Tls12Suite* FindTls12Suite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.suite.id == id) return &s;
  return nullptr;
}

Bytes Prf12(HashKind h, std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed, size_t length) {
  // P_hash (RFC 5246 section 5): A(i) = HMAC(secret, A(i-1)), output HMAC(secret, A(i) + label + seed).
  Bytes ls = Cat({Text(label), seed});
  Bytes out;
  // a starts as A(1). Each pass emits one HMAC-sized block and advances a, and the final resize
  // cuts the excess: SHA-256 with length 48 runs twice, makes 64 bytes and keeps 48.
  auto a = common::crypto::HmacOf(h, secret, ls);
  while (out.size() < length) {
    auto block = common::crypto::HmacOf(h, secret, Cat({a.span(), ls}));
    out.insert(out.end(), block.bytes.begin(), block.bytes.begin() + static_cast<ptrdiff_t>(block.size));
    a = common::crypto::HmacOf(h, secret, a.span());
  }
  out.resize(length);
  return out;
}

Result<Tls12Keys> Tls12KeysFrom(const Tls12Suite& s, std::span<const uint8_t> master, std::span<const uint8_t> client_random,
                                std::span<const uint8_t> server_random) {
  size_t klen = common::crypto::AeadKeySize(s.suite.aead);
  // The seed puts the server random first. The block holds client key, server key, client IV, then
  // server IV: for AES-128-GCM (16-byte keys, 4-byte IVs) that is 40 bytes, with the client IV at
  // 32 and the server IV at 36.
  Bytes block = Prf12(s.suite.hash, master, "key expansion", Cat({server_random, client_random}), 2 * klen + 2 * s.fixed_iv);
  auto make = [&](size_t key_at, size_t iv_at) -> Result<TrafficKeys> {
    auto aead = common::crypto::Aead::New(s.suite.aead, {block.data() + key_at, klen});
    if (!aead) return aead.error();
    // Only the first fixed_iv bytes of iv are filled; tls12 and explicit_nonce mark the keys for
    // TLS 1.2 records with the suite's per-record nonce length.
    TrafficKeys k{std::move(*aead), {}, 0, {}, &s.suite};
    std::memcpy(k.iv.data(), block.data() + iv_at, s.fixed_iv);
    k.tls12 = true;
    k.explicit_nonce = s.explicit_nonce;
    return k;
  };
  auto c = make(0, 2 * klen);
  if (!c) return c.error();
  auto sv = make(klen, 2 * klen + s.fixed_iv);
  if (!sv) return sv.error();
  return Tls12Keys{std::move(*c), std::move(*sv)};
}

asio::awaitable<Status> Conn::ClientHandshake12(Bytes sh) {
  auto parsed = ParseServerHello(sh);
  if (!parsed) co_return fail(parsed.error());
  const ServerHelloMsg& h = *parsed;
  // The suite must be in the supported subset and also among the suites this hello offered.
  const Tls12Suite* suite = FindTls12Suite(h.cipher_suite);
  if (!suite || std::find(offered_suites_.begin(), offered_suites_.end(), h.cipher_suite) == offered_suites_.end())
    co_return fail(err("server chose an unconfigured cipher suite"));
  if (h.compression != 0) co_return fail(err("server selected a compression method"));
  // Secure renegotiation: our hello sent an empty renegotiation_info; the answer must be empty.
  if (h.has_renegotiation_info && !h.renegotiation_info.empty()) co_return fail(err("initial handshake had non-empty renegotiation extension"));
  // A missing renegotiation_info fails with its own message, apart from the non-empty case checked
  // just above.
  if (!h.has_renegotiation_info) co_return fail(err("server does not support secure renegotiation"));
  if (!h.extended_master_secret) co_return fail(err("server does not support the extended master secret"));
  // An empty ALPN means the server chose none; any choice it makes must be one this client
  // offered.
  if (!h.alpn.empty()) {
    if (std::find(offered_alpn_.begin(), offered_alpn_.end(), h.alpn) == offered_alpn_.end())
      co_return fail(err("server selected unadvertised ALPN protocol"));
    state_.alpn = h.alpn;
  }
  Bytes server_random(h.random.begin(), h.random.end());
  state_.version = 0x0303;
  state_.cipher_suite = h.cipher_suite;
  state_.server_hello = sh;
  // The transcript hash is the suite's PRF hash, so the transcript can only start once the suite
  // is known.
  StartTranscript(suite->suite.hash);
  AddTranscript(sh);

  // Certificate, [CertificateStatus], ServerKeyExchange, [CertificateRequest], ServerHelloDone.
  auto cert = co_await NextHandshakeMessage();
  if (!cert) co_return cert.error();
  // Byte 0 of each handshake message is its type.
  if ((*cert)[0] != 11) co_return fail(err("unexpected handshake message " + std::to_string((*cert)[0]) + ", want Certificate"));
  auto certs = ParseCertificate(*cert, false);
  if (!certs) co_return fail(certs.error());
  state_.peer_certificates = std::move(*certs);
  AddTranscript(*cert);
  auto m = co_await NextHandshakeMessage();
  if (!m) co_return m.error();
  // The status message is only added to the transcript; its content is not examined.
  if ((*m)[0] == 22) {  // CertificateStatus (we asked with status_request)
    AddTranscript(*m);
    m = co_await NextHandshakeMessage();
    if (!m) co_return m.error();
  }
  if ((*m)[0] != 12) co_return fail(err("unexpected handshake message " + std::to_string((*m)[0]) + ", want ServerKeyExchange"));
  auto ske = ParseServerKeyExchange(*m);
  if (!ske) co_return fail(ske.error());
  {
    // The hybrid group is refused here even when it was offered, as is any group this client did
    // not offer.
    if (ske->group == group::kX25519MLKEM768 || std::find(offered_groups_.begin(), offered_groups_.end(), ske->group) == offered_groups_.end())
      co_return fail(err("server selected an unsupported group"));
    auto key = common::crypto::PublicKey::FromCertificateDer(state_.peer_certificates[0]);
    if (!key) co_return fail(err("failed to parse certificate from server").Base(key.error()));
    // The server signs client random, server random and its key-exchange params with the leaf
    // certificate's key, which ties its key share to this handshake.
    Bytes signed_data = Cat({client_random_, server_random, ske->params});
    if (auto e = key->Verify(static_cast<common::crypto::SignatureScheme>(ske->scheme), signed_data, ske->signature))
      co_return fail(err("invalid signature by the server certificate").Base(e));
  }
  state_.group = ske->group;
  auto* factory = FindKeyShareFactory(ske->group);
  if (!factory) co_return fail(err("server selected an unsupported group"));
  auto share = factory->client();
  if (!share) co_return fail(share.error());
  auto pre_master = (*share)->Agree(ske->public_key);
  if (!pre_master) co_return fail(err("invalid server key share").Base(pre_master.error()));
  AddTranscript(*m);
  // The verify callback checks the chain and names only after the signature and key agreement
  // succeed, and before any of our flight is sent.
  if (copts_.verify) {
    if (auto e = copts_.verify(state_)) co_return fail(e);
  }
  bool cert_requested = false;
  // Reads until ServerHelloDone and allows at most one CertificateRequest before it; every message
  // read is added to the transcript.
  for (;;) {
    auto next = co_await NextHandshakeMessage();
    if (!next) co_return next.error();
    AddTranscript(*next);
    if ((*next)[0] == 14) {
      // ServerHelloDone must be a bare 4-byte header with an empty body.
      if (next->size() != 4) co_return fail(err("malformed ServerHelloDone"));
      break;
    }
    if ((*next)[0] != 13 || cert_requested) co_return fail(err("unexpected handshake message " + std::to_string((*next)[0]) + ", want ServerHelloDone"));
    cert_requested = true;
  }

  // Our flight: [empty Certificate], ClientKeyExchange, ChangeCipherSpec, Finished.
  Bytes flight;
  if (cert_requested) {
    // An empty Certificate answers a request. It goes before ClientKeyExchange in both the flight
    // and the transcript.
    const uint8_t empty_cert[] = {11, 0, 0, 3, 0, 0, 0};
    flight.insert(flight.end(), std::begin(empty_cert), std::end(empty_cert));
    AddTranscript(empty_cert);
  }
  Bytes cke;
  {
    WireWriter w(cke);
    w.u8(16);
    // A 3-byte message length wraps a public share that has a 1-byte length.
    auto b = w.Open(3);
    auto pub = w.Open(1);
    w.bytes((*share)->PublicShare());
    w.Close(pub);
    w.Close(b);
  }
  AddTranscript(cke);
  flight.insert(flight.end(), cke.begin(), cke.end());
  // Extended master secret (RFC 7627): bound to the transcript through ClientKeyExchange.
  auto session_hash = TranscriptHash();
  // The session hash is taken right after ClientKeyExchange joins the transcript; adding anything
  // before it would change the master secret.
  Bytes master = Prf12(suite->suite.hash, *pre_master, "extended master secret", session_hash.span(), 48);
  // Logged under the client random, which is how key-log readers match a TLS 1.2 master secret to
  // its connection.
  if (auto& log = copts_.key_log) log->Write("CLIENT_RANDOM", client_random_, master);
  auto keys = Tls12KeysFrom(*suite, master, client_random_, server_random);
  if (!keys) co_return fail(keys.error());
  Bytes out;
  // The flight is sealed before write_keys_ changes, so it goes out under the keys in use until
  // now. The ChangeCipherSpec record is appended raw, and only then are the client keys installed
  // for Finished.
  if (auto e = SealRecords(22, flight, out)) co_return e;
  out.insert(out.end(), {20, 3, 3, 0, 1, 1});
  write_keys_ = std::move(keys->client);
  Bytes fin = {20, 0, 0, 12};
  // verify_data is 12 bytes of PRF output over the transcript so far. Finished is then added to
  // the transcript, so the server's verify_data covers it too.
  auto vd = Prf12(suite->suite.hash, master, "client finished", TranscriptHash().span(), 12);
  fin.insert(fin.end(), vd.begin(), vd.end());
  AddTranscript(fin);
  if (auto e = SealRecords(22, fin, out)) co_return e;
  if (auto e = co_await SendRaw(out)) co_return e;

  // The server: [NewSessionTicket], ChangeCipherSpec (which switches our read keys), Finished.
  pending_read_keys_ = std::move(keys->server);
  // The server keys wait in pending_read_keys_; the checks below treat a set read_keys_ as proof
  // that the server's ChangeCipherSpec has arrived.
  auto sm = co_await NextHandshakeMessage();
  if (!sm) co_return sm.error();
  // A NewSessionTicket is accepted only before ChangeCipherSpec, and it is only added to the
  // transcript; no session is stored from it.
  if ((*sm)[0] == 4) {
    if (read_keys_) co_return fail(err("NewSessionTicket after ChangeCipherSpec"));
    AddTranscript(*sm);
    sm = co_await NextHandshakeMessage();
    if (!sm) co_return sm.error();
  }
  if ((*sm)[0] != 20) co_return fail(err("unexpected handshake message " + std::to_string((*sm)[0]) + ", want Finished"));
  if (!read_keys_) co_return fail(err("server's Finished before ChangeCipherSpec"));
  auto want = Prf12(suite->suite.hash, master, "server finished", TranscriptHash().span(), 12);
  // 16 bytes is the 4-byte header plus 12 bytes of verify_data; the comparison runs in constant
  // time.
  if (sm->size() != 16 || !common::crypto::ConstantTimeEqual(std::span<const uint8_t>(*sm).subspan(4), want))
    co_return fail(err("invalid server finished hash"));
  // Any handshake bytes still buffered after the server's Finished fail the handshake.
  if (!hs_buf_.empty()) co_return fail(err("handshake data after the server's Finished"));
  co_return Status{};
}

}  // namespace vexlo::transport::internet::tls
