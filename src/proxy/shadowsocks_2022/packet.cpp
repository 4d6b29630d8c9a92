/*
 * Key derivation, method parsing and the UDP packet format of Shadowsocks 2022. NewMethod turns a
 * method name and colon-separated base64 keys into a Method, and SessionAead derives a per-session
 * AEAD from the user key and a salt. A UdpSession holds the client's random session ID and packet
 * counter. Encode seals an outgoing packet: under AES it adds a separate header and identity
 * headers, and under XChaCha20-Poly1305 it adds a random 24-byte nonce. Decode opens a server
 * packet, remembers up to kMaxServers server sessions, each with a ReplayWindow, and trims the
 * buffer down to the payload.
 */
#include "proxy/shadowsocks_2022/protocol.h"

#include <algorithm>
#include <cstring>

#include "common/crypto/blake3.h"
#include "common/crypto/rand.h"
#include "common/encoding/base64.h"
#include "common/protocol/address_parser.h"
#include "proxy/shadowsocks_2022/bytes.h"

namespace vexlo::proxy::shadowsocks_2022 {

namespace {

constexpr std::string_view kSessionSubkey = "shadowsocks 2022 session subkey";
constexpr size_t kTag = common::crypto::kAeadTagSize;
// Nonce length of XChaCha20-Poly1305; Encode's nonce array has this size in both modes, and AES
// uses only its first 12 bytes.
constexpr size_t kXNonce = 24;
// Server sessions remembered per client session (a server may move to a new one).
constexpr size_t kMaxServers = 4;

namespace buf = common::buf;
namespace crypto = common::crypto;
using common::protocol::AddressParser;
using internal::CheckTime;
using internal::Concat;
using internal::GetU64;
using internal::PutU64;

Error err(std::string text) { return internal::Err(std::move(text)); }

}  // namespace

int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The subkey is BLAKE3 derive_key with the session-subkey context over UserKey() followed by the
// salt, cut to key_size bytes; TCP passes the stream salt here, and UDP passes the 8-byte session
// ID.
Result<crypto::Aead> Method::SessionAead(std::span<const uint8_t> salt) const {
  uint8_t subkey[32];
  crypto::Blake3::DeriveKey(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSessionSubkey.data()),
                                                     kSessionSubkey.size()),
                            Concat(UserKey(), salt), {subkey, key_size});
  return crypto::Aead::New(aead, {subkey, key_size});
}

Result<std::shared_ptr<Method>> NewMethod(std::string_view name, std::string_view key_text) {
  auto m = std::make_shared<Method>();
  m->name = std::string(name);
  if (name == kMethodAes128) {
    m->aead = crypto::AeadKind::Aes128Gcm;
    m->key_size = 16;
  } else if (name == kMethodAes256) {
    m->aead = crypto::AeadKind::Aes256Gcm;
    m->key_size = 32;
  } else if (name == kMethodChacha) {
    m->aead = crypto::AeadKind::ChaCha20Poly1305;
    m->key_size = 32;
  } else {
    return err("unknown method " + std::string(name));
  }
  if (key_text.empty()) return err("missing psk");
  // Splits on ':' and decodes each part. The `<=` lets the final part, which ends at the text's
  // end, be read; after it, at becomes size + 1 and the loop stops. For example "A:B" gives parts
  // "A" and "B", and each must decode to exactly key_size bytes.
  for (size_t at = 0; at <= key_text.size();) {
    size_t end = std::min(key_text.find(':', at), key_text.size());
    std::string_view part = key_text.substr(at, end - at);
    auto raw = common::encoding::Base64Decode(part);
    if (!raw) return err("bad key: not base64: " + std::string(part));
    if (raw->size() != m->key_size)
      return err("bad key: " + std::to_string(raw->size()) + " bytes, " + m->name + " needs " +
                 std::to_string(m->key_size));
    m->keys.emplace_back(raw->begin(), raw->end());
    at = end + 1;
  }
  // Identity headers are AES-ECB blocks, so only AES methods accept more than one key.
  if (m->keys.size() > 1 && !m->IsAes()) return err(m->name + " has no identity headers: give one key");
  // key_hashes[i] is the first 16 bytes of the BLAKE3 hash of keys[i + 1]; the first key gets
  // none, so key_hashes has one entry fewer than keys.
  for (size_t i = 1; i < m->keys.size(); ++i) {
    auto h = crypto::Blake3::Hash(m->keys[i]);
    std::array<uint8_t, 16> first{};
    std::copy_n(h.begin(), 16, first.begin());
    m->key_hashes.push_back(first);
  }
  return m;
}

// Accepts any id newer than all seen so far and rejects ids kSize or more below last_ as too old;
// for anything else, the id's bit tells whether it was already added.
bool ReplayWindow::Check(uint64_t id) const {
  if (!any_ || id > last_) return true;
  if (last_ - id >= kSize) return false;
  return !(bits_[(id % kSize) / 64] >> (id % 64) & 1);
}

void ReplayWindow::Add(uint64_t id) {
  // Moving last_ forward clears the slot of every id passed over, because those slots still hold
  // bits from ids kSize earlier; a jump of kSize or more clears them all. For example, last_ = 100
  // and id = 103 clears 101, 102 and 103, then sets 103.
  if (!any_ || id > last_) {
    const uint64_t from = any_ ? last_ + 1 : id;
    if (id - from >= kSize) {
      bits_.fill(0);
    } else {
      for (uint64_t i = from; i <= id; ++i) bits_[(i % kSize) / 64] &= ~(uint64_t{1} << (i % 64));
    }
    last_ = id;
    any_ = true;
  }
  bits_[(id % kSize) / 64] |= uint64_t{1} << (id % 64);
}

Result<std::unique_ptr<UdpSession>> UdpSession::New(std::shared_ptr<const Method> m) {
  std::unique_ptr<UdpSession> s(new UdpSession());
  uint8_t id[8];
  crypto::RandBytes(id);
  s->session_id_ = GetU64(id);
  if (m->IsAes()) {
    // The AES session AEAD uses the 8 random ID bytes as salt; GetU64 and PutU64 are both
    // big-endian, so the ID that Encode writes is these same bytes.
    auto a = m->SessionAead(id);
    if (!a) return a.error();
    s->aead_.emplace(std::move(*a));
    // header_ encrypts the outgoing separate header under the first key, and user_ decrypts the
    // server's separate header under the user key; identity_ gets one cipher per key except the
    // last, matching key_hashes index for index.
    auto h = crypto::AesEcb::New(m->keys.front());
    auto u = crypto::AesEcb::New(m->UserKey());
    if (!h || !u) return err("bad key");
    s->header_.emplace(std::move(*h));
    s->user_.emplace(std::move(*u));
    for (size_t i = 0; i + 1 < m->keys.size(); ++i) {
      auto e = crypto::AesEcb::New(m->keys[i]);
      if (!e) return e.error();
      s->identity_.push_back(std::move(*e));
    }
  } else {
    // Without AES there are no session subkeys: one XChaCha20-Poly1305 AEAD under the user key
    // seals every packet, each with its own random nonce.
    auto a = crypto::Aead::New(crypto::AeadKind::XChaCha20Poly1305, m->UserKey());
    if (!a) return a.error();
    s->aead_.emplace(std::move(*a));
  }
  s->m_ = std::move(m);
  return s;
}

Result<buf::BufferPtr> UdpSession::Encode(const common::net::Destination& dest, std::span<const uint8_t> payload) {
  const Method& m = *m_;
  buf::BufferPtr b = buf::Buffer::New();
  // Session ID followed by packet ID, both big-endian, 16 bytes in all.
  uint8_t ids[16];
  PutU64(ids, session_id_);
  PutU64(ids + 8, packet_id_);
  uint8_t nonce[kXNonce];
  size_t body_at = 0;
  if (m.IsAes()) {
    uint8_t sep[16];
    std::memcpy(sep, ids, 16);
    header_->Encrypt(sep);
    b->Write(sep);
    for (size_t i = 0; i < identity_.size(); ++i) {
      uint8_t block[16];
      // Identity header i is the hash of keys[i + 1] XORed with the IDs, then encrypted as one
      // block under keys[i].
      for (int j = 0; j < 16; ++j) block[j] = m.key_hashes[i][j] ^ ids[j];
      identity_[i].Encrypt(block);
      b->Write(block);
    }
    body_at = static_cast<size_t>(b->Len());
    // The AES nonce is the last 12 ID bytes: the low 4 bytes of the session ID plus the whole
    // packet ID.
    std::memcpy(nonce, ids + 4, 12);
  } else {
    crypto::RandBytes(nonce);
    b->Write(nonce);
    body_at = static_cast<size_t>(b->Len());
    // In this mode the IDs go inside the sealed body instead of a separate header.
    b->Write(ids);
  }
  // Type, an 8-byte timestamp, and a two-byte padding length left at zero by the initializer.
  uint8_t fixed[11] = {kHeaderTypeClient};
  PutU64(fixed + 1, static_cast<uint64_t>(m.now()));
  b->Write(fixed);  // no padding
  if (auto e = AddressParser::socks().WriteAddressPort(*b, dest.address, dest.port))
    return err("failed to write address").Base(e);
  // The payload and tag must still fit in the buffer; the tag's space is added by Extend below.
  if (static_cast<size_t>(b->Available()) < payload.size() + kTag) return err("packet too large");
  b->Write(payload);
  // plain is the count of bytes to seal, from the body start to the payload end; Seal writes the
  // tag into the space Extend added after it.
  const size_t plain = static_cast<size_t>(b->Len()) - body_at;
  (void)b->Extend(static_cast<int32_t>(kTag));
  if (auto e = aead_->Seal({nonce, m.IsAes() ? size_t{12} : kXNonce}, {}, b->BytesFrom(static_cast<int32_t>(body_at)),
                           plain))
    return err("failed to encrypt packet").Base(e);
  // The packet ID advances only after a successful seal, so a failed Encode uses up no ID.
  ++packet_id_;
  return b;
}

UdpSession::Server* UdpSession::FindServer(uint64_t id) {
  for (auto& s : servers_)
    if (s.id == id) return &s;
  return nullptr;
}

// Body layout: type, timestamp, client session ID, padding length, padding, SOCKS address and
// port, then payload. payload_at is the payload's offset in the body; for example, 5 padding bytes
// and a 7-byte address give 19 + 5 + 7 = 31.
Result<ServerBody> ParseServerBody(const Method& m, uint64_t session_id, std::span<const uint8_t> body) {
  // type, timestamp, the client's session ID, padding length
  if (body.size() < 1 + 8 + 8 + 2) return err("packet too short");
  if (body[0] != kHeaderTypeServer) return err("bad header type " + std::to_string(body[0]));
  if (auto e = CheckTime(m, GetU64(&body[1]))) return e;
  if (GetU64(&body[9]) != session_id) return err("bad session id");
  const size_t padding = (body[17] << 8) | body[18];
  if (body.size() < 19 + padding) return err("packet too short");
  size_t used = 0;
  auto ap = AddressParser::socks().parse(body.subspan(19 + padding), &used);
  if (!ap) return err("failed to parse address").Base(ap.error());
  return ServerBody{ap->address, ap->port, 19 + padding + used};
}

Status UdpSession::Decode(buf::Buffer& b) {
  const Method& m = *m_;
  auto bytes = b.Bytes();
  uint8_t ids[16];
  std::span<uint8_t> body;
  // A server session not seen before is built in fresh and kept only once the packet has opened,
  // passed the replay check and parsed, so packets that fail never displace a remembered session.
  Server fresh;
  Server* server = nullptr;
  if (m.IsAes()) {
    if (bytes.size() < 16 + 11 + 8 + 2 + kTag) return err("packet too short");
    std::memcpy(ids, bytes.data(), 16);
    // Decrypting the separate header under the user key yields the server's session ID and packet
    // ID.
    user_->Decrypt(ids);
    const uint64_t sid = GetU64(ids);
    server = FindServer(sid);
    if (!server) {
      // A new server session's AEAD is derived with that session's 8-byte ID as salt.
      auto a = m.SessionAead(std::span<const uint8_t>(ids, 8));
      if (!a) return a.error();
      fresh.id = sid;
      fresh.aead.emplace(std::move(*a));
      server = &fresh;
    }
    body = bytes.subspan(16);
    // Opens the body in place with the last 12 ID bytes as nonce; n is the plaintext length, so
    // trimming body to it drops the tag.
    auto n = server->aead->Open(std::span<const uint8_t>(ids + 4, 12), {}, body);
    if (!n) return err("failed to decrypt packet").Base(n.error());
    body = body.first(*n);
  } else {
    if (bytes.size() < kXNonce + 16 + 11 + 8 + 2 + kTag) return err("packet too short");
    body = bytes.subspan(kXNonce);
    // The first 24 bytes are the nonce, and the IDs are the first 16 plaintext bytes.
    auto n = aead_->Open(bytes.first(kXNonce), {}, body);
    if (!n) return err("failed to decrypt packet").Base(n.error());
    if (*n < 16) return err("packet too short");
    std::memcpy(ids, body.data(), 16);
    body = body.subspan(16, *n - 16);
    server = FindServer(GetU64(ids));
    if (!server) {
      fresh.id = GetU64(ids);
      server = &fresh;
    }
  }
  const uint64_t pid = GetU64(ids + 8);
  // The replay check runs before parsing but the ID is added only after, so a packet that fails to
  // parse leaves its ID unmarked.
  if (!server->window.Check(pid)) return err("packet id " + std::to_string(pid) + " replayed");
  auto parsed = ParseServerBody(m, session_id_, body);
  if (!parsed) return parsed.error();
  server->window.Add(pid);
  if (server == &fresh) {
    // Once kMaxServers sessions are held, the oldest remembered one is dropped to make room.
    if (servers_.size() >= kMaxServers) servers_.erase(servers_.begin());
    servers_.push_back(std::move(fresh));
  }
  // Offsets into the buffer: the body's start plus the payload offset, and the end of the
  // plaintext, which leaves out the tag.
  const int32_t from = static_cast<int32_t>(body.data() - bytes.data() + parsed->payload_at);
  const int32_t to = static_cast<int32_t>(body.data() - bytes.data() + body.size());
  if (auto e = b.Resize(from, to)) return e;
  b.UDP = common::net::UDPDestination(parsed->address, parsed->port);
  return {};
}

}  // namespace vexlo::proxy::shadowsocks_2022
