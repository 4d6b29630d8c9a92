/*
 * Keeps resumable TLS 1.3 client sessions in a mutex-guarded least-recently-used cache and builds
 * the pre_shared_key offer for one of them. SessionFromTicket makes a session, Put stores it and
 * Get returns it until it expires. To offer a session, AppendPskExtension writes the extension
 * with a zeroed binder and returns where that binder sits. Only after the whole hello is final
 * does FillPskBinder overwrite those bytes with an HMAC over the hello before its binders list.
 */
#include "transport/internet/tls/session_cache.h"

#include <algorithm>
#include <cstring>

namespace vexlo::transport::internet::tls {

namespace {

constexpr uint32_t kMaxTicketLifetime = 7 * 24 * 3600;  // RFC 8446 section 4.6.1

}  // namespace

const std::shared_ptr<SessionCache>& SessionCache::Process() {
  // The heap-held pointer is never deleted, so the returned reference stays valid even while
  // statics are being destroyed.
  static const auto* cache = new std::shared_ptr<SessionCache>(std::make_shared<SessionCache>());
  return *cache;
}

void SessionCache::Put(const std::string& key, std::shared_ptr<const ClientSession> s) {
  std::lock_guard lock(mu_);
  // A repeated key replaces its old entry, so each key appears in the list at most once.
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.emplace_front(key, std::move(s));
  index_[key] = lru_.begin();
  // Evicts from the back, the least recently used: with capacity 128 the 129th distinct key drops
  // the oldest. With capacity 0 the entry just added is dropped.
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

std::shared_ptr<const ClientSession> SessionCache::Get(const std::string& key, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // An expired session is removed on lookup rather than returned.
  if (it->second->second->expires <= now) {
    lru_.erase(it->second);
    index_.erase(it);
    return nullptr;
  }
  // splice relinks the node, so the iterator held in index_ stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return lru_.front().second;
}

size_t SessionCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::shared_ptr<ClientSession> SessionFromTicket(const CipherSuite& suite, const Secret& resumption_master, uint32_t lifetime,
                                                 uint32_t age_add, std::span<const uint8_t> nonce, std::span<const uint8_t> ticket,
                                                 std::chrono::steady_clock::time_point now) {
  if (lifetime == 0) return nullptr;
  auto s = std::make_shared<ClientSession>();
  s->ticket.assign(ticket.begin(), ticket.end());
  s->psk = ExpandLabel(suite.hash, resumption_master.span(), "resumption", nonce, common::crypto::HashSize(suite.hash));
  s->cipher_suite = suite.id;
  s->age_add = age_add;
  s->received = now;
  // The lifetime is capped at seven days: a lifetime of 1,000,000 s gives an expiry 604,800 s
  // after `now`.
  s->expires = now + std::chrono::seconds(std::min(lifetime, kMaxTicketLifetime));
  return s;
}

size_t AppendPskExtension(WireWriter& w, const ClientSession& s, std::chrono::steady_clock::time_point now) {
  auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.received).count();
  // Wraps modulo 2^32: an age of 1,500 ms with an age_add of 4,294,967,040 gives 1,244, written
  // high half first.
  uint32_t obfuscated = static_cast<uint32_t>(age_ms) + s.age_add;
  // This length must equal the hash size that FillPskBinder writes at the returned offset.
  size_t hash_len = FindTls13Suite(s.cipher_suite)->hash == common::crypto::HashKind::Sha384 ? 48 : 32;
  w.u16(41);  // pre_shared_key
  auto body = w.Open(2);
  auto ids = w.Open(2);
  auto id = w.Open(2);
  w.bytes(s.ticket);
  w.Close(id);
  w.u16(static_cast<uint16_t>(obfuscated >> 16));
  w.u16(static_cast<uint16_t>(obfuscated));
  w.Close(ids);
  auto binders = w.Open(2);
  auto b = w.Open(1);
  size_t at = w.size();
  for (size_t i = 0; i < hash_len; ++i) w.u8(0);
  w.Close(b);
  w.Close(binders);
  w.Close(body);
  // The offset of the first zero binder byte in the writer's buffer.
  return at;
}

void FillPskBinder(Bytes& hello, size_t offset, const ClientSession& s) {
  const CipherSuite& suite = *FindTls13Suite(s.cipher_suite);
  size_t hash_len = common::crypto::HashSize(suite.hash);
  // The transcript of the hello up to its binders list (its 2-byte length and the binder's
  // 1-byte length come just before the binder).
  auto truncated = common::crypto::HashOf(suite.hash, {hello.data(), offset - 3});
  auto empty = common::crypto::HashOf(suite.hash, {});
  std::array<uint8_t, common::crypto::kMaxHashSize> zeros{};
  // Early secret from an all-zero salt of the hash's length and the PSK, then the binder key, then
  // its finished key, whose HMAC over the truncated transcript is the binder.
  auto early = common::crypto::HkdfExtract(suite.hash, {zeros.data(), hash_len}, s.psk.span());
  Secret binder_key = DeriveSecret(suite.hash, early.span(), "res binder", empty);
  Secret finished = ExpandLabel(suite.hash, binder_key.span(), "finished", {}, hash_len);
  auto mac = common::crypto::HmacOf(suite.hash, finished.span(), truncated.span());
  std::memcpy(hello.data() + offset, mac.bytes.data(), hash_len);
}

}  // namespace vexlo::transport::internet::tls
