// The server side of the TLS 1.3 handshake (test servers and REALITY tests): one certificate,
// HelloRetryRequest when the client has no share for an acceptable group, no resumption.
#include <algorithm>
#include <cstring>

#include "common/crypto/rand.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/ech.h"
#include "transport/internet/tls/keylog.h"

namespace vexlo::transport::internet::tls {

namespace {

constexpr std::string_view kPkg = "transport/internet/tls";
// The random that marks a ServerHello as a HelloRetryRequest; ServerHandshake sends it with an
// empty share.
constexpr uint8_t kHrrRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                                    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

Error err(std::string msg) { return Error::New(kPkg, "tls: " + std::move(msg)); }

// The spans point into the message buffer given to ParseClientHello and are valid only while that
// buffer lives unchanged. This is why ServerHandshake resets and reparses `h` whenever it replaces
// `ch`.
struct ParsedHello {
  std::span<const uint8_t> random, session_id;
  std::vector<uint16_t> suites, groups, versions, sig_algs;
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> shares;
  std::vector<std::string> alpn;
  std::string sni;
  // The encrypted_client_hello extension.
  bool has_ech = false;
  uint8_t ech_type = 0;
  uint16_t ech_kdf = 0, ech_aead = 0;
  uint8_t ech_config_id = 0;
  std::span<const uint8_t> ech_enc, ech_payload;
};

// A ServerHello (or, with the special random and no share, a HelloRetryRequest). With
// `ech_confirmation` a HelloRetryRequest ends with an ECH extension of 8 zero bytes.
Bytes ServerHello(std::span<const uint8_t> random, std::span<const uint8_t> session_id, uint16_t suite, uint16_t group,
                   std::span<const uint8_t> share, bool ech_confirmation = false) {
  // Layout: type 2, a 3-byte length, legacy version 0x0303, the random, the echoed session id, the
  // suite, compression 0, then supported_versions selecting 0x0304 and key_share.
  Bytes m;
  WireWriter w(m);
  w.u8(2);
  auto body = w.Open(3);
  w.u16(0x0303);
  w.bytes(random);
  auto sid = w.Open(1);
  w.bytes(session_id);
  w.Close(sid);
  w.u16(suite);
  w.u8(0);
  auto exts = w.Open(2);
  w.u16(ext::kSupportedVersions), w.u16(2), w.u16(0x0304);
  w.u16(ext::kKeyShare);
  auto kb = w.Open(2);
  w.u16(group);
  // With an empty share only the group is written, which is the HelloRetryRequest form of
  // key_share.
  if (!share.empty()) {
    auto s = w.Open(2);
    w.bytes(share);
    w.Close(s);
  }
  w.Close(kb);
  // The ECH extension is written last, so its 8 placeholder bytes end the message; ServerHandshake
  // relies on this when it confirms at hrr.size() - kEchConfirmationSize.
  if (ech_confirmation) {
    w.u16(ext::kEchOuter);
    w.u16(kEchConfirmationSize);
    for (size_t i = 0; i < kEchConfirmationSize; ++i) w.u8(0);
  }
  w.Close(exts);
  w.Close(body);
  return m;
}

// The confirmation that replaces the last 8 bytes of `msg`, over `transcript` followed by
// `msg` as it is (those bytes zero).
void ConfirmEch(Bytes& msg, size_t at, common::crypto::Hash transcript, std::span<const uint8_t> inner_random,
                std::string_view label) {
  // The bytes are zeroed first so the hash covers the message with a zero placeholder.
  // `transcript` is a copy, so the caller's running hash is not advanced.
  std::fill_n(msg.begin() + static_cast<ptrdiff_t>(at), kEchConfirmationSize, 0);
  transcript.Update(msg);
  auto c = EchConfirmation(transcript.kind(), inner_random, label, transcript.Sum());
  std::copy(c.begin(), c.end(), msg.begin() + static_cast<ptrdiff_t>(at));
}

// The inner hello of an outer one. The first hello sets up `context` with the key its
// configuration id names; the hello after a retry must reuse it (no encapsulated key).
Result<Bytes> OpenInnerHello(std::span<const uint8_t> outer, const ParsedHello& h, const std::vector<EchServerKey>& keys,
                             std::optional<common::crypto::hpke::Context>& context) {
  if (!context) {
    // Tries the keys in order, skipping any whose configuration id or cipher suites do not match
    // the client's. The first key whose HPKE setup succeeds is kept.
    for (const auto& k : keys) {
      // Each configuration is marshalled and parsed back to read its id and suites.
      Bytes list = MarshalEchConfigList(std::span<const Bytes>(&k.config, 1));
      auto configs = ParseEchConfigList(list);
      if (!configs || configs->empty() || configs->front().config_id != h.ech_config_id) continue;
      const auto& suites = configs->front().cipher_suites;
      if (std::find(suites.begin(), suites.end(), std::pair{h.ech_kdf, h.ech_aead}) == suites.end()) continue;
      auto r = common::crypto::hpke::SetupBaseR(h.ech_enc, k.private_key, EchHpkeInfo(k.config), h.ech_kdf, h.ech_aead);
      if (r) {
        context.emplace(std::move(*r));
        break;
      }
    }
    if (!context) return err("no ECH key for the client's configuration");
  } else if (!h.ech_enc.empty()) {
    return err("illegal parameter: ECH encapsulated key after HelloRetryRequest");
  }
  // The AAD is the outer hello's body with the payload zeroed.
  Bytes aad(outer.begin() + 4, outer.end());
  // The payload's offset inside the body is its offset in the message minus the 4-byte header. A
  // payload at message byte 300 is zeroed at AAD byte 296.
  size_t at = static_cast<size_t>(h.ech_payload.data() - outer.data()) - 4;
  std::fill_n(aad.begin() + static_cast<ptrdiff_t>(at), h.ech_payload.size(), 0);
  Bytes plain(h.ech_payload.begin(), h.ech_payload.end());
  // Decrypts `plain` in place and returns the plaintext length.
  auto n = context->Open(aad, plain);
  if (!n) return err("decrypt error: ECH payload").Base(n.error());
  return DecodeInnerHello(std::span<const uint8_t>(plain).first(*n), h.session_id);
}

void ReadU16s(std::span<const uint8_t> list, std::vector<uint16_t>& out) {
  WireReader l(list);
  while (l.ok() && !l.empty()) out.push_back(l.u16());
}

Status ParseClientHello(std::span<const uint8_t> msg, ParsedHello& h) {
  // Skips the 4-byte handshake header; the 2-byte legacy version that follows is read and ignored.
  WireReader r(msg.subspan(4));
  r.u16();
  h.random = r.bytes(32);
  h.session_id = r.vec8();
  ReadU16s(r.vec16(), h.suites);
  r.vec8();  // compression methods
  WireReader e(r.vec16());
  // Rejects a short read, bytes after the extensions, or a session id longer than 32 bytes.
  if (!r.done() || h.session_id.size() > 32) return err("malformed ClientHello");
  std::vector<uint16_t> seen;
  while (e.ok() && !e.empty()) {
    uint16_t type = e.u16();
    WireReader b(e.vec16());
    // Each extension type may appear only once.
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return err("duplicate extension in ClientHello");
    seen.push_back(type);
    switch (type) {
      case ext::kServerName: {
        WireReader l(b.vec16());
        while (l.ok() && !l.empty()) {
          uint8_t kind = l.u8();
          auto name = l.vec16();
          // Only the first host_name entry (type 0) is kept.
          if (kind == 0 && h.sni.empty()) h.sni.assign(name.begin(), name.end());
        }
        // A failure in the inner list is passed on to `b` so the done() check below rejects the
        // extension.
        if (!l.ok()) b.fail();
        break;
      }
      case ext::kSupportedGroups:
        ReadU16s(b.vec16(), h.groups);
        break;
      case ext::kSupportedVersions:
        ReadU16s(b.vec8(), h.versions);
        break;
      case ext::kSignatureAlgorithms:
        ReadU16s(b.vec16(), h.sig_algs);
        break;
      case ext::kKeyShare: {
        WireReader l(b.vec16());
        while (l.ok() && !l.empty()) {
          uint16_t g = l.u16();
          h.shares.emplace_back(g, l.vec16());
        }
        if (!l.ok()) b.fail();
        break;
      }
      case ext::kEchOuter:
        h.has_ech = true;
        h.ech_type = b.u8();
        // Only the outer form carries parameters; the inner form is just its type byte.
        if (h.ech_type == kEchOuterType) {
          h.ech_kdf = b.u16();
          h.ech_aead = b.u16();
          h.ech_config_id = b.u8();
          h.ech_enc = b.vec16();
          h.ech_payload = b.vec16();
        }
        break;
      case ext::kAlpn: {
        WireReader l(b.vec16());
        while (l.ok() && !l.empty()) {
          auto p = l.vec8();
          h.alpn.emplace_back(p.begin(), p.end());
        }
        if (!l.ok()) b.fail();
        break;
      }
      default:
        // Bodies of other extensions are skipped whole.
        b.bytes(b.left());
    }
    // Each body must be consumed exactly, with nothing left over.
    if (!b.done()) return err("malformed ClientHello extension " + std::to_string(type));
  }
  if (!e.ok()) return err("malformed ClientHello");
  return {};
}

}  // namespace

asio::awaitable<Status> Conn::ServerHandshake() {
  // A certificate chain or a per-hello certificate callback is required, and so is a signing key.
  if ((sopts_.certificate_chain.empty() && !sopts_.certificate_for_hellos) || !sopts_.key)
    co_return err("server has no certificate");
  ParsedHello h;
  Bytes ch;
  uint16_t group_id = 0;
  const CipherSuite* suite = nullptr;
  std::span<const uint8_t> client_share;
  std::optional<common::crypto::hpke::Context> ech_context;
  bool ech_offered = false;
  // At most two rounds: the first hello and, after one HelloRetryRequest, a second. A second hello
  // without a usable share fails.
  for (int attempt = 0;; ++attempt) {
    auto m = co_await NextHandshakeMessage();
    if (!m) co_return m.error();
    ch = std::move(*m);
    if (ch[0] != 1) co_return fail(err("unexpected handshake message " + std::to_string(ch[0]) + ", want ClientHello"));
    // Resets the parsed fields so nothing carries over from the previous hello.
    h = ParsedHello{};
    if (auto e = ParseClientHello(ch, h)) co_return fail(e);
    if (!sopts_.ech_keys.empty()) {
      // Encrypted Client Hello: go on with the inner hello when it opens, else with the
      // outer one (and say so with retry configurations). After an accepted first hello the
      // second must open too.
      bool outer = h.has_ech && h.ech_type == kEchOuterType;
      // Only the first hello decides ech_offered, which later sets ech_rejected.
      if (attempt == 0) ech_offered = outer;
      if (state_.ech_accepted && !outer) co_return fail(err("illegal parameter: missing ECH after HelloRetryRequest"));
      // A second hello is opened only if the first was accepted. A first hello that fails to open
      // falls back to the outer hello; a second hello must open.
      if (outer && (attempt == 0 || state_.ech_accepted)) {
        auto inner = OpenInnerHello(ch, h, sopts_.ech_keys, ech_context);
        if (inner) {
          ch = std::move(*inner);
          h = ParsedHello{};
          if (auto e = ParseClientHello(ch, h)) co_return fail(e);
          if (!h.has_ech || h.ech_type != kEchInnerType) co_return fail(err("illegal parameter: inner hello without the inner ECH extension"));
          state_.ech_accepted = true;
        } else if (attempt > 0) {
          co_return fail(inner.error());
        }
      }
    }
    if (std::find(h.versions.begin(), h.versions.end(), 0x0304) == h.versions.end())
      co_return fail(err("client offered only unsupported versions"));
    if (attempt == 0) {
      // The suite follows the server's preference order. FindTls13Suite gives null for ids that
      // are not TLS 1.3, so the loop keeps looking.
      std::memcpy(client_random_.data(), h.random.data(), 32);
      for (uint16_t s : sopts_.cipher_suites)
        if (!suite && std::find(h.suites.begin(), h.suites.end(), s) != h.suites.end()) suite = FindTls13Suite(s);
      if (!suite) co_return fail(err("no cipher suite supported by both client and server"));
    } else if (std::find(h.suites.begin(), h.suites.end(), suite->id) == h.suites.end()) {
      co_return fail(err("client changed its cipher suites after HelloRetryRequest"));
    }
    AddTranscript(ch);
    if (!transcript_) StartTranscript(suite->hash);
    group_id = 0;
    // Picks the first server group for which the client sent a share and a factory with a server
    // function exists.
    for (uint16_t g : sopts_.groups)
      for (auto& [sg, share] : h.shares)
        if (!group_id && sg == g && FindKeyShareFactory(g) && FindKeyShareFactory(g)->server) {
          group_id = g;
          client_share = share;
        }
    if (group_id) break;
    if (attempt > 0) co_return fail(err("client sent no usable key share after HelloRetryRequest"));
    uint16_t want = 0;
    // The HelloRetryRequest asks for the first server group the client lists in supported_groups.
    for (uint16_t g : sopts_.groups)
      if (!want && std::find(h.groups.begin(), h.groups.end(), g) != h.groups.end()) want = g;
    if (!want) co_return fail(err("no key exchange group supported by both client and server"));
    // HelloRetryRequest: the transcript restarts with a message_hash of the first hello.
    auto ch1 = TranscriptHash();
    // message_hash is type 254, a 3-byte length and then the hash. For SHA-256 the header is 254 0
    // 0 32.
    Bytes mh = {254, 0, 0, static_cast<uint8_t>(ch1.size)};
    mh.insert(mh.end(), ch1.bytes.begin(), ch1.bytes.begin() + static_cast<ptrdiff_t>(ch1.size));
    transcript_.emplace(suite->hash);
    transcript_->Update(mh);
    Bytes hrr = ServerHello(kHrrRandom, h.session_id, suite->id, want, {}, state_.ech_accepted);
    if (state_.ech_accepted)
      ConfirmEch(hrr, hrr.size() - kEchConfirmationSize, *transcript_, client_random_, "hrr ech accept confirmation");
    AddTranscript(hrr);
    state_.hello_retry = true;
    Bytes out;
    if (auto e = SealRecords(22, hrr, out)) co_return e;
    // A ChangeCipherSpec record (type 20, version 3.3, length 1, value 1). It is sent here after a
    // retry, so it is not repeated after ServerHello.
    out.insert(out.end(), {20, 3, 3, 0, 1, 1});
    if (auto e = co_await SendRaw(out)) co_return e;
  }
  state_.version = 0x0304;
  state_.cipher_suite = suite->id;
  state_.group = group_id;
  state_.server_name = h.sni;
  state_.client_hello = ch;
  // ALPN follows the server's order. The handshake fails only when both sides listed protocols and
  // none match.
  for (const auto& p : sopts_.alpn)
    if (state_.alpn.empty() && std::find(h.alpn.begin(), h.alpn.end(), p) != h.alpn.end()) state_.alpn = p;
  if (!h.alpn.empty() && !sopts_.alpn.empty() && state_.alpn.empty()) co_return fail(err("no application protocol"));

  // The group loop chose only groups with a server function, so this lookup is not null.
  auto ks = FindKeyShareFactory(group_id)->server(client_share);
  if (!ks) co_return fail(err("invalid client key share").Base(ks.error()));

  std::array<uint8_t, 32> random;
  common::crypto::RandBytes(random);
  Bytes sh = ServerHello(random, h.session_id, suite->id, group_id, ks->public_share);
  // 4 header bytes plus 2 version bytes put the random at offsets 6 to 37. Offset 30 is therefore
  // its last 8 bytes.
  if (state_.ech_accepted) ConfirmEch(sh, 6 + 24, *transcript_, client_random_, "ech accept confirmation");
  // Set only when the first hello carried an outer ECH extension that was not accepted.
  state_.ech_rejected = ech_offered && !state_.ech_accepted;
  state_.server_hello = sh;
  AddTranscript(sh);
  std::vector<Bytes> hello_chain;
  if (sopts_.certificate_for_hellos) {
    // The callback sees both hellos and picks the chain; an empty chain fails.
    auto c = co_await sopts_.certificate_for_hellos(state_.client_hello, sh);
    if (!c) co_return fail(c.error());
    if (c->empty()) co_return fail(err("server has no certificate"));
    hello_chain = std::move(*c);
  }
  const std::vector<Bytes>& chain = sopts_.certificate_for_hellos ? hello_chain : sopts_.certificate_chain;
  schedule_.emplace(*suite);
  // ServerHello is already in the transcript, so `th` covers ClientHello through ServerHello.
  schedule_->SetShared(ks->secret);
  auto th = TranscriptHash();
  Secret c_hs = schedule_->ClientHandshake(th), s_hs = schedule_->ServerHandshake(th);
  LogSecret("CLIENT_HANDSHAKE_TRAFFIC_SECRET", c_hs);
  LogSecret("SERVER_HANDSHAKE_TRAFFIC_SECRET", s_hs);

  Bytes out;
  // Order matters: ServerHello is sealed before the handshake write keys are set, and the flight
  // below is sealed after.
  if (auto e = SealRecords(22, sh, out)) co_return e;
  if (!state_.hello_retry) out.insert(out.end(), {20, 3, 3, 0, 1, 1});
  if (auto e = set_write_keys(s_hs)) co_return e;

  Bytes flight;
  WireWriter w(flight);
  // EncryptedExtensions.
  size_t at = flight.size();
  w.u8(8);
  auto ee = w.Open(3);
  auto exts = w.Open(2);
  // The body is a 2-byte list length, then the chosen protocol under a 1-byte length.
  if (!state_.alpn.empty()) {
    w.u16(ext::kAlpn);
    auto b = w.Open(2);
    auto l = w.Open(2);
    auto p = w.Open(1);
    w.text(state_.alpn);
    w.Close(p);
    w.Close(l);
    w.Close(b);
  }
  if (state_.ech_rejected) {
    // On rejection, the retry configurations of every key are sent.
    std::vector<Bytes> configs;
    for (const auto& k : sopts_.ech_keys) configs.push_back(k.config);
    w.u16(ext::kEchOuter);
    auto b = w.Open(2);
    w.bytes(MarshalEchConfigList(configs));
    w.Close(b);
  }
  w.Close(exts);
  w.Close(ee);
  AddTranscript({flight.data() + at, flight.size() - at});
  // Certificate.
  at = flight.size();
  w.u8(11);
  auto cm = w.Open(3);
  // The certificate_request_context is empty. Each entry is its DER under a 3-byte length,
  // followed by empty extensions.
  w.u8(0);
  auto list = w.Open(3);
  for (const auto& der : chain) {
    auto c = w.Open(3);
    w.bytes(der);
    w.Close(c);
    w.u16(0);
  }
  w.Close(list);
  w.Close(cm);
  AddTranscript({flight.data() + at, flight.size() - at});
  // CertificateVerify with the first scheme of ours the client accepts; when it accepts none,
  // with the key's own (an Ed25519 key signs with Ed25519 whatever the client listed).
  std::optional<common::crypto::SignatureScheme> scheme;
  auto ours = sopts_.key->Schemes();
  for (auto s : ours)
    if (!scheme && std::find(h.sig_algs.begin(), h.sig_algs.end(), static_cast<uint16_t>(s)) != h.sig_algs.end()) scheme = s;
  if (!scheme && !ours.empty()) scheme = ours.front();
  if (!scheme) co_return fail(err("no signature scheme supported by both client and server"));
  auto th_cert = TranscriptHash();
  // The signed content is 64 spaces, the label, a zero byte and the transcript hash through
  // Certificate.
  Bytes content(64, 0x20);
  const std::string_view label = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  content.insert(content.end(), th_cert.bytes.begin(), th_cert.bytes.begin() + static_cast<ptrdiff_t>(th_cert.size));
  auto sig = sopts_.key->Sign(*scheme, content);
  if (!sig) co_return fail(sig.error());
  at = flight.size();
  w.u8(15);
  auto cv = w.Open(3);
  w.u16(static_cast<uint16_t>(*scheme));
  auto sb = w.Open(2);
  w.bytes(*sig);
  w.Close(sb);
  w.Close(cv);
  AddTranscript({flight.data() + at, flight.size() - at});
  // Finished.
  auto mac = schedule_->FinishedMac(s_hs, TranscriptHash());
  at = flight.size();
  w.u8(20);
  w.u24(static_cast<uint32_t>(mac.size));
  w.bytes(mac.span());
  AddTranscript({flight.data() + at, flight.size() - at});
  // The whole encrypted flight is appended to `out` after ServerHello and any ChangeCipherSpec,
  // and everything goes out in one send.
  if (auto e = SealRecords(22, flight, out)) co_return e;
  auto th_fin = TranscriptHash();
  // The application secrets cover the transcript through the server's Finished. The flight is
  // already sealed, so switching write keys before SendRaw does not change it.
  Secret c_ap = schedule_->ClientApplication(th_fin), s_ap = schedule_->ServerApplication(th_fin);
  LogSecret("CLIENT_TRAFFIC_SECRET_0", c_ap);
  LogSecret("SERVER_TRAFFIC_SECRET_0", s_ap);
  if (auto e = set_write_keys(s_ap)) co_return e;
  if (auto e = co_await SendRaw(out)) co_return e;

  // The client's Finished under its handshake keys.
  if (auto e = set_read_keys(c_hs)) co_return fail(e);
  auto fin = co_await NextHandshakeMessage();
  if (!fin) co_return fin.error();
  if ((*fin)[0] != 20) co_return fail(err("unexpected handshake message " + std::to_string((*fin)[0]) + ", want Finished"));
  auto want = schedule_->FinishedMac(c_hs, TranscriptHash());
  // Compares the bytes after the 4-byte header with the expected MAC in constant time.
  if (!common::crypto::ConstantTimeEqual(std::span<const uint8_t>(*fin).subspan(4), want.span()))
    co_return fail(err("invalid client finished hash"));
  // Nothing may follow the client's Finished in the buffered handshake data.
  if (!hs_buf_.empty()) co_return fail(err("handshake data after the client's Finished"));
  if (auto e = set_read_keys(c_ap)) co_return fail(e);
  co_return Status{};
}

}  // namespace vexlo::transport::internet::tls
