// The client side of the TLS 1.3 handshake: the hello from a profile table, HelloRetryRequest,
// the server's flight with its certificate checks, and our Finished.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/crypto/rand.h"
#include "transport/internet/tls/cert_compression.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/ech.h"
#include "transport/internet/tls/handshake_messages.h"
#include "transport/internet/tls/keylog.h"
#include "transport/internet/tls/session_cache.h"

namespace vexlo::transport::internet::tls {

namespace {

constexpr std::string_view kPkg = "transport/internet/tls";

// A literal IPv4 or IPv6 address makes this true, and a hello then sends no server_name for it.
bool IsIp(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

Error err(std::string msg) { return Error::New(kPkg, "tls: " + std::move(msg)); }

uint32_t RandU32() {
  uint32_t v = 0;
  common::crypto::RandBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

}  // namespace

Status Conn::BuildClientHello(uint16_t hrr_group, std::span<const uint8_t> cookie) {
  const HelloProfile& p = *copts_.profile;
  bool retry = hrr_group != 0;
  if (!retry) {
    // Random, GREASE values and session id are drawn only for the first hello; a retry reuses
    // them, so both hellos carry the same values.
    common::crypto::RandBytes(client_random_);
    // GREASE values (RFC 8701): ciphers, groups, first and last extension, versions; the two
    // extensions never share a value.
    greases_.resize(5);
    for (auto& g : greases_) {
      // Each value has the form 0xXaXa. For example, random low byte 0x37 gives b = 0x30 | 0x0a =
      // 0x3a, so the value is 0x3a3a. Slot 0 is for cipher suites, 1 for groups and key share, 2
      // and 3 for the first and last GREASE extension, and 4 for versions.
      uint8_t b = static_cast<uint8_t>((RandU32() & 0xf0) | 0x0a);
      g = static_cast<uint16_t>(b << 8 | b);
    }
    // Flipping bit 0x10 in both bytes keeps the 0xXaXa form: 0x3a3a becomes 0x2a2a.
    if (greases_[3] == greases_[2]) greases_[3] ^= 0x1010;
  }
  auto grease = [&](uint16_t v, int slot) { return v == kGrease ? greases_[static_cast<size_t>(slot)] : v; };

  std::vector<uint16_t> groups = copts_.groups.empty() ? p.groups : copts_.groups;
  // Configured groups replace the profile's list, and then only the first configured group gets a
  // share.
  std::vector<uint16_t> share_groups = copts_.groups.empty() ? p.key_shares : std::vector<uint16_t>{copts_.groups.front()};
  // The profile's groups are listed as the browser lists them; shares go only to groups with a
  // key exchange in this build (a server that insists on another fails the handshake).
  std::erase_if(share_groups, [](uint16_t g) { return g != kGrease && !FindKeyShareFactory(g); });
  // A retry sends exactly one share, for the group the HelloRetryRequest chose.
  if (retry) share_groups = {hrr_group};
  if (!retry || true) {
    shares_.clear();
    for (uint16_t g : share_groups) {
      // GREASE entries get no key pair, so shares_ stays in step with the non-GREASE entries of
      // share_groups. The key_share writer below relies on that order.
      if (g == kGrease) continue;
      auto s = FindKeyShareFactory(g)->client();
      if (!s) return s.error();
      shares_.push_back(std::move(*s));
    }
  }
  std::vector<std::string> alpn = copts_.alpn ? *copts_.alpn : p.alpn;
  std::vector<uint16_t> suites = p.cipher_suites;
  if (!copts_.cipher_suites.empty()) {
    suites.clear();
    // Configured suites replace the profile's, but a GREASE suite that leads the profile's list
    // stays in front.
    if (p.cipher_suites.front() == kGrease) suites.push_back(kGrease);
    suites.insert(suites.end(), copts_.cipher_suites.begin(), copts_.cipher_suites.end());
  }

  std::vector<uint16_t> order = p.extensions;
  if (p.shuffle_extensions && !retry) {
    // Every extension but the GREASE ones keeps its place in the list of shuffled slots.
    std::vector<size_t> slots;
    for (size_t i = 0; i < order.size(); ++i)
      if (order[i] != kGrease && order[i] != ext::kPadding && order[i] != ext::kPreSharedKey) slots.push_back(i);
    // A Fisher–Yates style pass over the positions in slots. GREASE, padding and pre_shared_key
    // entries are not in slots, so they keep their places.
    for (size_t i = slots.size(); i > 1; --i) {
      size_t j = static_cast<size_t>(common::crypto::RandBetween(0, static_cast<int64_t>(i)));
      std::swap(order[slots[i - 1]], order[slots[j]]);
    }
    // The shuffled order is kept so that a second hello after a retry uses the same order.
    hello_order_ = order;
  } else if (retry && !hello_order_.empty()) {
    order = hello_order_;
  }

  if (!retry) common::crypto::RandBytes(session_id_);
  std::string sni = copts_.server_name;
  bool send_sni = !sni.empty() && !IsIp(sni);

  // One hello: the plain one, or with Encrypted Client Hello the inner one (real name, only
  // TLS 1.3, the inner marker) and the outer one (public name, the encrypted inner hello in
  // its payload, written here as zeros).
  enum class Kind { Plain, Inner, Outer };
  struct Variant {
    Kind kind = Kind::Plain;
    std::span<const uint8_t> random;
    std::string_view sni;
    size_t payload_len = 0;
    std::span<const uint8_t> enc;
  };
  size_t payload_at = 0;
  // payload_at is where the outer ECH payload's placeholder zeros start; binder_at is the PSK
  // binder's offset, left 0 when no session is offered.
  size_t binder_at = 0;
  auto write = [&](Bytes& msg, const Variant& v) -> Status {
    WireWriter w(msg);
    // Handshake type 1 (ClientHello) with a 3-byte body length, followed by legacy_version 0x0303.
    w.u8(1);
    auto body = w.Open(3);
    w.u16(0x0303);
    // The offsets of random and session id are recorded so the edit_hello hook can change them and
    // they can be read back afterwards.
    hello_.random_offset = msg.size();
    w.bytes(v.random);
    w.u8(32);
    hello_.session_id_offset = msg.size();
    w.bytes(session_id_);
    auto cs = w.Open(2);
    for (uint16_t s : suites) w.u16(grease(s, 0));
    w.Close(cs);
    // One compression method, the null method 0.
    w.u8(1);
    w.u8(0);
    auto exts = w.Open(2);
    bool first_grease = true;
    bool sent_cookie = false;
    bool sent_ech = false;
    // The outer hello always names its public name when it has one. The plain and inner hellos
    // name the server only when it is a non-empty, non-IP name.
    bool with_sni = !v.sni.empty() && (v.kind == Kind::Outer || send_sni);
    auto u16_list = [&](int width, const std::vector<uint16_t>& xs) {
      auto l = w.Open(width);
      for (uint16_t x : xs) w.u16(x);
      w.Close(l);
    };
    // The inner hello's ECH extension is only its type byte. The outer one carries cipher suite,
    // config id, enc and a zero-filled payload of payload_len bytes, which is sealed and copied in
    // once the whole outer hello exists.
    auto write_ech = [&] {
      sent_ech = true;
      if (v.kind == Kind::Inner) {
        w.u8(kEchInnerType);
        return;
      }
      w.u8(kEchOuterType);
      w.u16(ech_->choice.kdf_id);
      w.u16(ech_->choice.aead_id);
      w.u8(ech_->choice.config.config_id);
      auto enc = w.Open(2);
      w.bytes(v.enc);
      w.Close(enc);
      w.u16(static_cast<uint16_t>(v.payload_len));
      payload_at = msg.size();
      msg.resize(msg.size() + v.payload_len, 0);
    };
    for (uint16_t e : order) {
      if (e == ext::kPadding) continue;  // added last when the rule asks for it
      if (e == ext::kServerName && !with_sni) continue;
      if (e == ext::kAlpn && alpn.empty()) continue;
      if ((e == ext::kAlpsNew || e == ext::kAlpsOld) && alpn.empty()) continue;
      // The first GREASE extension takes greases_[2] and every later one greases_[3]. The first
      // has an empty body and later ones a single zero byte.
      uint16_t code = e == kGrease ? greases_[first_grease ? 2 : 3] : e;
      w.u16(code);
      auto b = w.Open(2);
      switch (e) {
        case kGrease:
          if (!first_grease) w.u8(0);
          first_grease = false;
          break;
        case ext::kServerName: {
          auto l = w.Open(2);
          w.u8(0);
          auto n = w.Open(2);
          w.text(v.sni);
          w.Close(n);
          w.Close(l);
          break;
        }
        case ext::kExtendedMasterSecret:
        case ext::kSessionTicket:
        case ext::kSct:
          break;
        case ext::kRenegotiationInfo: w.u8(0); break;
        case ext::kSupportedGroups: {
          auto l = w.Open(2);
          for (uint16_t g : groups) w.u16(grease(g, 1));
          w.Close(l);
          break;
        }
        case ext::kEcPointFormats: w.u8(1), w.u8(0); break;
        case ext::kAlpn: {
          auto l = w.Open(2);
          for (const auto& a : alpn) {
            auto s = w.Open(1);
            w.text(a);
            w.Close(s);
          }
          w.Close(l);
          break;
        }
        // One status type, value 1, with empty responder and extension lists.
        case ext::kStatusRequest: w.u8(1), w.u16(0), w.u16(0); break;
        case ext::kSignatureAlgorithms: u16_list(2, p.signature_algorithms); break;
        case ext::kDelegatedCredentials: u16_list(2, p.delegated_credentials); break;
        case ext::kKeyShare: {
          auto l = w.Open(2);
          size_t k = 0;
          for (uint16_t g : share_groups) {
            // A GREASE share takes the GREASE group value with a one-byte zero key.
            if (g == kGrease) {
              w.u16(greases_[1]);
              w.u16(1);
              w.u8(0);
              continue;
            }
            w.u16(g);
            auto s = w.Open(2);
            w.bytes(shares_[k++]->PublicShare());
            w.Close(s);
          }
          w.Close(l);
          // The cookie goes in its own extension straight after key_share. key_share's body is
          // closed here and the cookie's opened in b, so the loop's Close(b) ends the cookie.
          if (!cookie.empty()) {
            w.Close(b);
            w.u16(ext::kCookie);
            b = w.Open(2);
            auto c = w.Open(2);
            w.bytes(cookie);
            w.Close(c);
            sent_cookie = true;
          }
          break;
        }
        case ext::kPskKeyExchangeModes: w.u8(1), w.u8(1); break;
        case ext::kSupportedVersions: {
          auto l = w.Open(1);
          for (uint16_t ver : p.versions)
            if (v.kind != Kind::Inner || ver == kGrease || ver >= 0x0304) w.u16(grease(ver, 4));
          w.Close(l);
          break;
        }
        case ext::kCompressCertificate: u16_list(1, p.cert_compression); break;
        case ext::kRecordSizeLimit: w.u16(p.record_size_limit); break;
        case ext::kAlpsNew:
        case ext::kAlpsOld: {
          auto l = w.Open(2);
          for (const auto& a : p.alps) {
            if (std::find(alpn.begin(), alpn.end(), a) == alpn.end()) continue;
            auto s = w.Open(1);
            w.text(a);
            w.Close(s);
          }
          w.Close(l);
          break;
        }
        case ext::kEchOuter: {
          if (v.kind != Kind::Plain) {
            write_ech();
            break;
          }
          // ECH GREASE: an outer extension with random contents (X25519, HKDF-SHA256, AES-128-GCM).
          if (ech_grease_.empty()) {
            size_t sizes = p.ech_grease_payload_sizes.size();
            size_t payload = sizes ? p.ech_grease_payload_sizes[RandU32() % sizes] : 144;
            ech_grease_.resize(1 + 32 + payload);
            common::crypto::RandBytes(ech_grease_);
          }
          w.u8(0);
          w.u16(1);
          w.u16(1);
          w.u8(ech_grease_[0]);
          auto enc = w.Open(2);
          w.bytes({ech_grease_.data() + 1, 32});
          w.Close(enc);
          auto pl = w.Open(2);
          w.bytes({ech_grease_.data() + 33, ech_grease_.size() - 33});
          w.Close(pl);
          break;
        }
        default:
          break;
      }
      w.Close(b);
    }
    if (v.kind != Kind::Plain && !sent_ech) {
      // A profile without an ECH extension gets it last.
      w.u16(ext::kEchOuter);
      auto b = w.Open(2);
      write_ech();
      w.Close(b);
    }
    // A cookie only has a place after key_share, so a profile order without key_share cannot
    // answer a HelloRetryRequest.
    if (!cookie.empty() && !sent_cookie) return err("HelloRetryRequest cookie without a key_share extension");
    // Pads a hello whose length so far is 256 to 511 bytes up to 512 with a padding extension. For
    // example, length 496 gives pad 16, less the 4-byte extension header is 12, and 496 + 4 + 12 =
    // 512. When fewer than 5 bytes are missing, a 1-byte padding is used and the hello goes just
    // past 512.
    if (p.pad_to_512 && v.kind != Kind::Inner) {
      size_t len = msg.size();
      if (len > 0xff && len < 0x200) {
        size_t pad = 0x200 - len;
        pad = pad >= 5 ? pad - 4 : 1;
        w.u16(ext::kPadding);
        w.u16(static_cast<uint16_t>(pad));
        msg.resize(msg.size() + pad, 0);
      }
    }
    // A cached session is offered in pre_shared_key, the last extension (not after a retry,
    // nor with Encrypted Client Hello).
    offered_session_.reset();
    if (!retry && copts_.session_cache && v.kind == Kind::Plain) {
      auto now = std::chrono::steady_clock::now();
      offered_session_ = copts_.session_cache->Get(copts_.server_name, now);
      // The cached session is offered only if its cipher suite is among the suites sent; otherwise
      // it is dropped.
      if (offered_session_ && std::find(suites.begin(), suites.end(), offered_session_->cipher_suite) != suites.end())
        binder_at = AppendPskExtension(w, *offered_session_, now);
      else
        offered_session_.reset();
    }
    w.Close(exts);
    w.Close(body);
    return {};
  };

  Bytes msg;
  if (!ech_) {
    if (auto e = write(msg, {Kind::Plain, client_random_, sni, 0, {}})) return e;
  } else {
    EchClient& ech = *ech_;
    if (!retry) {
      common::crypto::RandBytes(ech.inner_random);
      auto sender = common::crypto::hpke::SetupBaseS(ech.choice.config.public_key, EchHpkeInfo(ech.choice.config.raw),
                                                     ech.choice.kdf_id, ech.choice.aead_id);
      if (!sender) return err("ECH setup failed").Base(sender.error());
      ech.enc = sender->enc;
      ech.context.emplace(std::move(sender->context));
    }
    ech.inner_hello.clear();
    if (auto e = write(ech.inner_hello, {Kind::Inner, ech.inner_random, sni, 0, {}})) return e;
    // The inner hello is encoded for the payload, given the name length it sent (0 without SNI)
    // and the config's maximum_name_length.
    EncodeInnerHello(ech.inner_hello, send_sni ? sni.size() : 0, ech.choice.config.maximum_name_length, ech.encoded);
    size_t plain = ech.encoded.size();
    // The payload is the encoded inner hello plus an AEAD tag, and its length field is 16 bits,
    // hence the limit.
    size_t payload_len = plain + common::crypto::kAeadTagSize;
    if (payload_len > 0xffff) return err("ECH inner hello too large");
    // The second outer hello after a HelloRetryRequest carries no encapsulated key.
    std::span<const uint8_t> enc = retry ? std::span<const uint8_t>{} : std::span<const uint8_t>(ech.enc);
    if (auto e = write(msg, {Kind::Outer, client_random_, ech.choice.config.public_name, payload_len, enc})) return e;
    // The payload seals the encoded inner hello with the outer hello (payload zeroed) as AAD.
    ech.encoded.resize(payload_len);
    // The AAD is the outer hello without its 4-byte handshake header, with the payload still zero.
    // The sealed result is then copied over those zeros at payload_at.
    if (auto e = ech.context->Seal(std::span<const uint8_t>(msg).subspan(4), ech.encoded, plain)) return err("ECH seal failed").Base(e);
    std::copy(ech.encoded.begin(), ech.encoded.end(), msg.begin() + static_cast<ptrdiff_t>(payload_at));
  }
  hello_.raw = std::move(msg);
  hello_.shares = &shares_;
  if (copts_.edit_hello) {
    if (auto e = copts_.edit_hello(hello_)) return e;
    // The hook may rewrite the raw hello, so random and session id are read back from their
    // offsets to keep the later checks in step with what is sent.
    std::memcpy(client_random_.data(), hello_.raw.data() + hello_.random_offset, 32);
    std::memcpy(session_id_.data(), hello_.raw.data() + hello_.session_id_offset, 32);
  }
  // The binder is filled after any edit, so it is computed over the final hello bytes.
  if (binder_at && offered_session_) FillPskBinder(hello_.raw, binder_at, *offered_session_);
  // The offered lists are kept for checking the server's choices in ClientHandshake.
  offered_groups_ = groups;
  offered_alpn_ = alpn;
  offered_suites_ = suites;
  return {};
}

asio::awaitable<Status> Conn::ClientHandshake() {
  state_.server_name = copts_.server_name;
  if (!copts_.ech_config_list.empty()) {
    ech_ = std::make_unique<EchClient>();
    ech_->list = copts_.ech_config_list;
    auto choice = SelectEchConfig(ech_->list);
    if (!choice) co_return fail(choice.error());
    ech_->choice = std::move(*choice);
  }
  if (auto e = BuildClientHello(0, {})) co_return e;
  // With ECH this is the outer hello, until acceptance swaps in the inner one.
  state_.client_hello = hello_.raw;
  AddTranscript(hello_.raw);
  if (auto e = co_await SendHandshake(hello_.raw)) co_return e;

  // ServerHello, or HelloRetryRequest then ServerHello.
  Bytes sh;
  uint16_t suite_id = 0, group_id = 0;
  std::span<const uint8_t> server_share;
  for (;;) {
    auto m = co_await NextHandshakeMessage();
    if (!m) co_return m.error();
    sh = std::move(*m);
    // Handshake type 2 is ServerHello; a HelloRetryRequest arrives with the same type.
    if (sh[0] != 2) co_return fail(err("unexpected handshake message " + std::to_string(sh[0]) + ", want ServerHello"));
    auto parsed = ParseServerHello(sh);
    if (!parsed) co_return fail(parsed.error());
    const ServerHelloMsg& h = *parsed;
    uint16_t version = h.supported_version;
    suite_id = h.cipher_suite;
    if (h.legacy_version != 0x0303) co_return fail(err("malformed ServerHello"));
    if (version != 0x0304) {
      if (version == 0 && h.DowngradeSentinel())
        co_return fail(err("downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
      const auto& versions = copts_.profile->versions;
      // Falls back to TLS 1.2 only before any retry, without ECH, and when the profile offers
      // 0x0303.
      if (version == 0 && !state_.hello_retry && !ech_ && std::find(versions.begin(), versions.end(), 0x0303) != versions.end())
        co_return co_await ClientHandshake12(std::move(sh));
      co_return fail(err("server selected TLS version " + std::to_string(version ? version : h.legacy_version) +
                         ", but this client does not offer it"));
    }
    // The server must echo all 32 bytes of the random session id sent in the hello.
    if (h.session_id.size() != 32 || std::memcmp(h.session_id.data(), session_id_.data(), 32) != 0) co_return fail(err("server echoed the wrong session id"));
    if (h.compression != 0) co_return fail(err("server selected a compression method"));
    const CipherSuite* suite = FindTls13Suite(suite_id);
    if (!suite || std::find(offered_suites_.begin(), offered_suites_.end(), suite_id) == offered_suites_.end())
      co_return fail(err("server chose an unconfigured cipher suite"));
    uint16_t selected = h.selected_group;
    std::span<const uint8_t> share = h.key_share, cookie = h.cookie;
    if (!h.has_key_share || selected == 0) co_return fail(err("server sent no key share"));
    if (!h.HelloRetry()) {
      if (state_.hello_retry && suite_id != state_.cipher_suite) co_return fail(err("server changed the cipher suite after HelloRetryRequest"));
      group_id = selected;
      server_share = share;
      if (h.has_pre_shared_key) {
        // Only one PSK identity is ever offered, so any index other than 0 is refused.
        if (!offered_session_ || h.selected_identity != 0) co_return fail(err("server selected an unoffered PSK"));
        if (FindTls13Suite(offered_session_->cipher_suite)->hash != suite->hash)
          co_return fail(err("server selected an invalid PSK and cipher suite pair"));
        state_.resumed = true;
      }
      break;
    }
    // HelloRetryRequest.
    if (state_.hello_retry) co_return fail(err("server sent two HelloRetryRequest messages"));
    // A HelloRetryRequest names a group but carries no key.
    if (!share.empty()) co_return fail(err("malformed HelloRetryRequest key share"));
    if (std::find(offered_groups_.begin(), offered_groups_.end(), selected) == offered_groups_.end() || !FindKeyShareFactory(selected))
      co_return fail(err("server selected an unsupported group"));
    // Retrying for a group that already had a share is refused.
    for (const auto& s : shares_)
      if (s->group() == selected) co_return fail(err("server sent an unnecessary HelloRetryRequest message"));
    state_.hello_retry = true;
    state_.cipher_suite = suite_id;
    // The transcript restarts with a message_hash of the first hello.
    StartTranscript(suite->hash);
    auto ch1 = TranscriptHash();
    Bytes mh = {254, 0, 0, static_cast<uint8_t>(ch1.size)};
    mh.insert(mh.end(), ch1.bytes.begin(), ch1.bytes.begin() + static_cast<ptrdiff_t>(ch1.size));
    transcript_.emplace(suite->hash);
    transcript_->Update(mh);
    transcript_->Update(sh);
    if (ech_) {
      // The inner transcript restarts the same way; the server confirms acceptance in the
      // retry request's ECH extension (checked with that extension zeroed).
      auto inner1 = common::crypto::HashOf(suite->hash, ech_->inner_hello);
      Bytes imh = {254, 0, 0, static_cast<uint8_t>(inner1.size)};
      imh.insert(imh.end(), inner1.bytes.begin(), inner1.bytes.begin() + static_cast<ptrdiff_t>(inner1.size));
      ech_->transcript.emplace(suite->hash);
      ech_->transcript->Update(imh);
      if (h.ech_confirmation.size() == kEchConfirmationSize) {
        auto check = *ech_->transcript;
        Bytes zeroed = sh;
        // The confirmation's offset within sh is found from its pointer, so the copy can zero the
        // same bytes before hashing.
        size_t at = static_cast<size_t>(h.ech_confirmation.data() - sh.data());
        std::fill_n(zeroed.begin() + static_cast<ptrdiff_t>(at), kEchConfirmationSize, 0);
        check.Update(zeroed);
        auto want = EchConfirmation(suite->hash, ech_->inner_random, "hrr ech accept confirmation", check.Sum());
        ech_->hrr_accepted = common::crypto::ConstantTimeEqual(want, h.ech_confirmation);
      }
      // The inner transcript also takes the retry request, with the confirmation left in place,
      // after the check copy was taken.
      ech_->transcript->Update(sh);
    }
    Bytes cookie_copy(cookie.begin(), cookie.end());
    if (auto e = BuildClientHello(selected, cookie_copy)) co_return fail(e);
    state_.client_hello = hello_.raw;
    AddTranscript(hello_.raw);
    if (ech_) ech_->transcript->Update(ech_->inner_hello);
    // A compatibility ChangeCipherSpec precedes the second hello.
    Bytes out = {20, 3, 3, 0, 1, 1};
    if (auto e = SealRecords(22, hello_.raw, out)) co_return e;
    if (auto e = co_await SendRaw(out)) co_return e;
  }
  state_.version = 0x0304;
  state_.cipher_suite = suite_id;
  state_.group = group_id;
  state_.server_hello = sh;
  const CipherSuite* suite = FindTls13Suite(suite_id);
  if (!transcript_) StartTranscript(suite->hash);
  if (ech_) {
    // Accepted when the last 8 bytes of the server random confirm the inner transcript
    // (with those bytes zeroed); then the inner hello is the one the handshake goes on with.
    if (!ech_->transcript) {
      ech_->transcript.emplace(suite->hash);
      ech_->transcript->Update(ech_->inner_hello);
    }
    auto check = *ech_->transcript;
    Bytes zeroed = sh;
    // 6 + 24 skips the 4-byte handshake header and 2-byte version and points at the last 8 of the
    // 32 random bytes.
    std::fill_n(zeroed.begin() + 6 + 24, kEchConfirmationSize, 0);
    check.Update(zeroed);
    auto want = EchConfirmation(suite->hash, ech_->inner_random, "ech accept confirmation", check.Sum());
    bool accepted = common::crypto::ConstantTimeEqual(want, std::span<const uint8_t>(sh).subspan(6 + 24, kEchConfirmationSize));
    if (state_.hello_retry && accepted != ech_->hrr_accepted)
      co_return fail(err("illegal parameter: ECH acceptance differs between HelloRetryRequest and ServerHello"));
    if (accepted) {
      state_.ech_accepted = true;
      // The ECH decision comes before AddTranscript(sh), so the ServerHello enters whichever
      // transcript the handshake goes on with.
      transcript_ = std::move(*ech_->transcript);
      state_.client_hello = ech_->inner_hello;
      client_random_ = ech_->inner_random;
    } else {
      state_.ech_rejected = true;
      // After a rejection the certificate is checked against the public name, because that is the
      // name the outer hello named.
      state_.server_name = ech_->choice.config.public_name;
    }
    ech_->transcript.reset();
  }
  AddTranscript(sh);

  const KeyShare* mine = nullptr;
  for (const auto& s : shares_)
    if (s->group() == group_id) mine = s.get();
  if (!mine) co_return fail(err("server selected a group it was not offered a share for"));
  auto shared = mine->Agree(server_share);
  if (!shared) co_return fail(err("invalid server key share").Base(shared.error()));
  schedule_.emplace(*suite);
  // A resumed session mixes the cached PSK into the key schedule; otherwise the PSK input is
  // empty.
  schedule_->SetShared(*shared, state_.resumed ? offered_session_->psk.span() : std::span<const uint8_t>{});
  auto th = TranscriptHash();
  Secret c_hs = schedule_->ClientHandshake(th), s_hs = schedule_->ServerHandshake(th);
  LogSecret("CLIENT_HANDSHAKE_TRAFFIC_SECRET", c_hs);
  LogSecret("SERVER_HANDSHAKE_TRAFFIC_SECRET", s_hs);
  // The server's messages after ServerHello are encrypted under its handshake secret, so the read
  // keys change before the next read.
  if (auto e = set_read_keys(s_hs)) co_return fail(e);

  // EncryptedExtensions.
  auto ee = co_await NextHandshakeMessage();
  if (!ee) co_return ee.error();
  if ((*ee)[0] != 8) co_return fail(err("unexpected handshake message " + std::to_string((*ee)[0]) + ", want EncryptedExtensions"));
  {
    auto e = ParseEncryptedExtensions(*ee);
    if (!e) co_return fail(e.error());
    if (!e->alpn.empty()) {
      state_.alpn = e->alpn;
      if (std::find(offered_alpn_.begin(), offered_alpn_.end(), state_.alpn) == offered_alpn_.end())
        co_return fail(err("server selected unadvertised ALPN protocol"));
    }
    // The peer's limit counts the content-type byte, so the plaintext limit is one less; for
    // example, 16385 allows 16384 bytes.
    if (e->record_size_limit) max_plain_ = std::min<size_t>(max_plain_, e->record_size_limit - 1u);
    if (state_.ech_rejected) state_.ech_retry_configs.assign(e->ech_retry_configs.begin(), e->ech_retry_configs.end());
  }
  AddTranscript(*ee);

  bool cert_requested = false;
  Bytes request_context;
  if (state_.resumed) {
    // No certificate in a resumed session: the first handshake's chain stands, checked again
    // below against this connection's rules.
    state_.peer_certificates = offered_session_->peer_certificates;
  } else {
    // CertificateRequest (answered with an empty Certificate), Certificate, CertificateVerify.
    auto m = co_await NextHandshakeMessage();
    if (!m) co_return m.error();
    // Type 13 is CertificateRequest. Its context is kept so the empty Certificate can echo it; its
    // extensions are skipped.
    if ((*m)[0] == 13) {
      WireReader r(std::span<const uint8_t>(*m).subspan(4));
      auto ctx = r.vec8();
      request_context.assign(ctx.begin(), ctx.end());
      r.vec16();
      if (!r.done()) co_return fail(err("malformed CertificateRequest"));
      cert_requested = true;
      AddTranscript(*m);
      m = co_await NextHandshakeMessage();
      if (!m) co_return m.error();
    }
    Bytes cert_msg = std::move(*m);
    // Type 25 is a compressed certificate. The transcript takes the message as received, and the
    // decompressed Certificate is used only for parsing.
    if (cert_msg[0] == 25) {
      if (cert_msg.size() >= 6) state_.cert_compression = static_cast<uint16_t>(cert_msg[4] << 8 | cert_msg[5]);
      auto plain = DecompressCertificateMessage(std::span<const uint8_t>(cert_msg).subspan(4), OfferedCompression());
      if (!plain) co_return fail(plain.error());
      AddTranscript(cert_msg);
      cert_msg = std::move(*plain);
    } else if (cert_msg[0] == 11) {
      AddTranscript(cert_msg);
    } else {
      co_return fail(err("unexpected handshake message " + std::to_string(cert_msg[0]) + ", want Certificate"));
    }
    {
      auto certs = ParseCertificate(cert_msg, true);
      if (!certs) co_return fail(certs.error());
      state_.peer_certificates = std::move(*certs);
    }
    // The signature covers the transcript up to the Certificate, so the hash is taken before
    // CertificateVerify is added.
    auto th_cert = TranscriptHash();
    auto cv = co_await NextHandshakeMessage();
    if (!cv) co_return cv.error();
    if ((*cv)[0] != 15) co_return fail(err("unexpected handshake message " + std::to_string((*cv)[0]) + ", want CertificateVerify"));
    {
      auto parsed_cv = ParseCertificateVerify(*cv);
      if (!parsed_cv) co_return fail(parsed_cv.error());
      uint16_t scheme = parsed_cv->scheme;
      auto sig = parsed_cv->signature;
      auto key = common::crypto::PublicKey::FromCertificateDer(state_.peer_certificates[0]);
      if (!key) co_return fail(err("failed to parse certificate from server").Base(key.error()));
      // The signed content is 64 spaces, the context label, a zero byte, then the transcript hash.
      Bytes content(64, 0x20);
      const std::string_view label = "TLS 1.3, server CertificateVerify";
      content.insert(content.end(), label.begin(), label.end());
      content.push_back(0);
      content.insert(content.end(), th_cert.bytes.begin(), th_cert.bytes.begin() + static_cast<ptrdiff_t>(th_cert.size));
      auto s = static_cast<common::crypto::SignatureScheme>(scheme);
      // These listed schemes are refused before any verification is attempted.
      if (scheme == 0x0401 || scheme == 0x0501 || scheme == 0x0601 || scheme == 0x0201 || scheme == 0x0203)
        co_return fail(err("server used a signature scheme not allowed in TLS 1.3"));
      if (auto e = key->Verify(s, content, sig)) co_return fail(err("invalid signature by the server certificate").Base(e));
    }
    AddTranscript(*cv);
  }
  // The hook sees the chain both after a full handshake and after resumption, and it runs before
  // the server's Finished is checked.
  if (copts_.verify) {
    if (auto e = copts_.verify(state_)) co_return fail(e);
  }

  // The server's Finished.
  auto th_before_fin = TranscriptHash();
  auto fin = co_await NextHandshakeMessage();
  if (!fin) co_return fin.error();
  if ((*fin)[0] != 20) co_return fail(err("unexpected handshake message " + std::to_string((*fin)[0]) + ", want Finished"));
  auto want = schedule_->FinishedMac(s_hs, th_before_fin);
  if (!common::crypto::ConstantTimeEqual(std::span<const uint8_t>(*fin).subspan(4), want.span()))
    co_return fail(err("invalid server finished hash"));
  AddTranscript(*fin);
  // Any handshake bytes already buffered past Finished would belong before the key change, so they
  // are refused.
  if (!hs_buf_.empty()) co_return fail(err("handshake data after the server's Finished"));
  auto th_server_fin = TranscriptHash();
  // The application secrets use the transcript through the server's Finished, which is before our
  // own flight is added.
  Secret c_ap = schedule_->ClientApplication(th_server_fin), s_ap = schedule_->ServerApplication(th_server_fin);
  LogSecret("CLIENT_TRAFFIC_SECRET_0", c_ap);
  LogSecret("SERVER_TRAFFIC_SECRET_0", s_ap);
  if (auto e = set_read_keys(s_ap)) co_return fail(e);

  // Our flight: a compatibility ChangeCipherSpec, an empty Certificate when asked, Finished.
  Bytes flight;
  if (cert_requested) {
    Bytes empty_cert = {11, 0, 0, 0};
    WireWriter w(empty_cert);
    w.u8(static_cast<uint8_t>(request_context.size()));
    w.bytes(request_context);
    w.u24(0);
    // Only the low length byte is set. With an empty context the body is 4 bytes: 11 0 0 4 0 0 0
    // 0.
    empty_cert[3] = static_cast<uint8_t>(empty_cert.size() - 4);
    AddTranscript(empty_cert);
    flight.insert(flight.end(), empty_cert.begin(), empty_cert.end());
  }
  auto mac = schedule_->FinishedMac(c_hs, TranscriptHash());
  Bytes cfin = {20, 0, 0, static_cast<uint8_t>(mac.size)};
  cfin.insert(cfin.end(), mac.bytes.begin(), mac.bytes.begin() + static_cast<ptrdiff_t>(mac.size));
  flight.insert(flight.end(), cfin.begin(), cfin.end());
  AddTranscript(cfin);
  // The resumption secret needs the transcript through our Finished, so it is derived only after
  // cfin is added.
  if (copts_.session_cache) resumption_master_ = schedule_->ResumptionMaster(TranscriptHash());
  Bytes out;
  // The compatibility ChangeCipherSpec goes here only when none preceded a second hello.
  if (!state_.hello_retry) out = {20, 3, 3, 0, 1, 1};
  // The flight is sealed under the client handshake secret, and the write keys switch to
  // application keys before sending, so later writes use those.
  if (auto e = set_write_keys(c_hs)) co_return e;
  if (auto e = SealRecords(22, flight, out)) co_return e;
  if (auto e = set_write_keys(c_ap)) co_return e;
  if (auto e = co_await SendRaw(out)) co_return e;
  // A rejected ECH still finishes the handshake, which authenticates the public name, and then
  // reports failure so that any retry configurations reach the caller through state_.
  if (state_.ech_rejected) {
    // The server could not use our configuration: the connection (authenticated for the
    // public name) only tells so, with its retry configurations.
    co_return fail(err(std::string("server rejected ECH") +
                       (state_.ech_retry_configs.empty() ? "" : " (retry configurations offered)")));
  }
  co_return Status{};
}

}  // namespace vexlo::transport::internet::tls
