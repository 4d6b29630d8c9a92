// The server side of the TLS 1.3 handshake (test servers and REALITY tests): one certificate,
// HelloRetryRequest when the client has no share for an acceptable group, no resumption.
#include <algorithm>
#include <cstring>

#include "common/crypto/rand.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/keylog.h"

namespace vexlo::transport::internet::tls {

namespace {

constexpr std::string_view kPkg = "transport/internet/tls";
constexpr uint8_t kHrrRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                                    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

Error err(std::string msg) { return Error::New(kPkg, "tls: " + std::move(msg)); }

struct ParsedHello {
  std::span<const uint8_t> random, session_id;
  std::vector<uint16_t> suites, groups, versions, sig_algs;
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> shares;
  std::vector<std::string> alpn;
  std::string sni;
};

// A ServerHello (or, with the special random and no share, a HelloRetryRequest).
Bytes server_hello(std::span<const uint8_t> random, std::span<const uint8_t> session_id, uint16_t suite, uint16_t group,
                   std::span<const uint8_t> share) {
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
  if (!share.empty()) {
    auto s = w.Open(2);
    w.bytes(share);
    w.Close(s);
  }
  w.Close(kb);
  w.Close(exts);
  w.Close(body);
  return m;
}

void ReadU16s(std::span<const uint8_t> list, std::vector<uint16_t>& out) {
  WireReader l(list);
  while (l.ok() && !l.empty()) out.push_back(l.u16());
}

Status ParseClientHello(std::span<const uint8_t> msg, ParsedHello& h) {
  WireReader r(msg.subspan(4));
  r.u16();
  h.random = r.bytes(32);
  h.session_id = r.vec8();
  ReadU16s(r.vec16(), h.suites);
  r.vec8();  // compression methods
  WireReader e(r.vec16());
  if (!r.done() || h.session_id.size() > 32) return err("malformed ClientHello");
  std::vector<uint16_t> seen;
  while (e.ok() && !e.empty()) {
    uint16_t type = e.u16();
    WireReader b(e.vec16());
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return err("duplicate extension in ClientHello");
    seen.push_back(type);
    switch (type) {
      case ext::kServerName: {
        WireReader l(b.vec16());
        while (l.ok() && !l.empty()) {
          uint8_t kind = l.u8();
          auto name = l.vec16();
          if (kind == 0 && h.sni.empty()) h.sni.assign(name.begin(), name.end());
        }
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
        b.bytes(b.left());
    }
    if (!b.done()) return err("malformed ClientHello extension " + std::to_string(type));
  }
  if (!e.ok()) return err("malformed ClientHello");
  return {};
}

}  // namespace

asio::awaitable<Status> Conn::server_handshake() {
  if (sopts_.certificate_chain.empty() || !sopts_.key) co_return err("server has no certificate");
  ParsedHello h;
  Bytes ch;
  uint16_t group_id = 0;
  const CipherSuite* suite = nullptr;
  std::span<const uint8_t> client_share;
  for (int attempt = 0;; ++attempt) {
    auto m = co_await NextHandshakeMessage();
    if (!m) co_return m.error();
    ch = std::move(*m);
    if (ch[0] != 1) co_return fail(err("unexpected handshake message " + std::to_string(ch[0]) + ", want ClientHello"));
    h = ParsedHello{};
    if (auto e = ParseClientHello(ch, h)) co_return fail(e);
    if (std::find(h.versions.begin(), h.versions.end(), 0x0304) == h.versions.end())
      co_return fail(err("client offered only unsupported versions"));
    if (attempt == 0) {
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
    for (uint16_t g : sopts_.groups)
      for (auto& [sg, share] : h.shares)
        if (!group_id && sg == g && FindKeyShareFactory(g) && FindKeyShareFactory(g)->server) {
          group_id = g;
          client_share = share;
        }
    if (group_id) break;
    if (attempt > 0) co_return fail(err("client sent no usable key share after HelloRetryRequest"));
    uint16_t want = 0;
    for (uint16_t g : sopts_.groups)
      if (!want && std::find(h.groups.begin(), h.groups.end(), g) != h.groups.end()) want = g;
    if (!want) co_return fail(err("no key exchange group supported by both client and server"));
    // HelloRetryRequest: the transcript restarts with a message_hash of the first hello.
    auto ch1 = TranscriptHash();
    Bytes mh = {254, 0, 0, static_cast<uint8_t>(ch1.size)};
    mh.insert(mh.end(), ch1.bytes.begin(), ch1.bytes.begin() + static_cast<ptrdiff_t>(ch1.size));
    transcript_.emplace(suite->hash);
    transcript_->Update(mh);
    Bytes hrr = server_hello(kHrrRandom, h.session_id, suite->id, want, {});
    AddTranscript(hrr);
    state_.hello_retry = true;
    Bytes out;
    if (auto e = SealRecords(22, hrr, out)) co_return e;
    out.insert(out.end(), {20, 3, 3, 0, 1, 1});
    if (auto e = co_await SendRaw(out)) co_return e;
  }
  state_.version = 0x0304;
  state_.cipher_suite = suite->id;
  state_.group = group_id;
  state_.server_name = h.sni;
  state_.client_hello = ch;
  for (const auto& p : sopts_.alpn)
    if (state_.alpn.empty() && std::find(h.alpn.begin(), h.alpn.end(), p) != h.alpn.end()) state_.alpn = p;
  if (!h.alpn.empty() && !sopts_.alpn.empty() && state_.alpn.empty()) co_return fail(err("no application protocol"));

  auto ks = FindKeyShareFactory(group_id)->server(client_share);
  if (!ks) co_return fail(err("invalid client key share").Base(ks.error()));

  std::array<uint8_t, 32> random;
  common::crypto::RandBytes(random);
  Bytes sh = server_hello(random, h.session_id, suite->id, group_id, ks->public_share);
  state_.server_hello = sh;
  AddTranscript(sh);
  schedule_.emplace(*suite);
  schedule_->SetShared(ks->secret);
  auto th = TranscriptHash();
  Secret c_hs = schedule_->ClientHandshake(th), s_hs = schedule_->ServerHandshake(th);
  LogSecret("CLIENT_HANDSHAKE_TRAFFIC_SECRET", c_hs);
  LogSecret("SERVER_HANDSHAKE_TRAFFIC_SECRET", s_hs);

  Bytes out;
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
  w.Close(exts);
  w.Close(ee);
  AddTranscript({flight.data() + at, flight.size() - at});
  // Certificate.
  at = flight.size();
  w.u8(11);
  auto cm = w.Open(3);
  w.u8(0);
  auto list = w.Open(3);
  for (const auto& der : sopts_.certificate_chain) {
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
  if (auto e = SealRecords(22, flight, out)) co_return e;
  auto th_fin = TranscriptHash();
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
  if (!common::crypto::ConstantTimeEqual(std::span<const uint8_t>(*fin).subspan(4), want.span()))
    co_return fail(err("invalid client finished hash"));
  if (!hs_buf_.empty()) co_return fail(err("handshake data after the client's Finished"));
  if (auto e = set_read_keys(c_ap)) co_return fail(e);
  co_return Status{};
}

}  // namespace vexlo::transport::internet::tls
