#pragma once
// TLS 1.3 session resumption for the client: the sessions that servers' NewSessionTicket
// messages offer, kept in a least-recently-used cache (one per process, 128 sessions, shared by
// every client with "enableSessionResumption"), and the pre_shared_key extension that offers one.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "transport/internet/tls/key_schedule.h"
#include "transport/internet/tls/wire.h"

namespace vexlo::transport::internet::tls {

struct ClientSession {
  Bytes ticket;
  Secret psk;
  uint16_t cipher_suite = 0;
  uint32_t age_add = 0;
  std::chrono::steady_clock::time_point received, expires;
  // What the first handshake settled, reported again when the session is resumed.
  std::vector<Bytes> peer_certificates;
  std::string verified_name;
};

class SessionCache {
 public:
  static constexpr size_t kProcessCapacity = 128;
  explicit SessionCache(size_t capacity = kProcessCapacity) : capacity_(capacity) {}
  // The process-wide cache.
  static const std::shared_ptr<SessionCache>& Process();

  void Put(const std::string& key, std::shared_ptr<const ClientSession> s);
  // The session for `key` when it has not expired at `now` (it becomes the most recently used).
  std::shared_ptr<const ClientSession> Get(const std::string& key, std::chrono::steady_clock::time_point now);
  size_t size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const ClientSession>>;
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// A session from a NewSessionTicket's fields and the connection's resumption master secret;
// null when the ticket's lifetime is zero.
std::shared_ptr<ClientSession> SessionFromTicket(const CipherSuite& suite, const Secret& resumption_master, uint32_t lifetime,
                                                 uint32_t age_add, std::span<const uint8_t> nonce, std::span<const uint8_t> ticket,
                                                 std::chrono::steady_clock::time_point now);

// Appends the pre_shared_key extension offering `s` (it must be the hello's last extension) with
// a zero binder; returns the binder's offset in `hello`.
size_t AppendPskExtension(WireWriter& w, const ClientSession& s, std::chrono::steady_clock::time_point now);
// Fills the binder at `offset` of the finished hello (header and lengths final).
void FillPskBinder(Bytes& hello, size_t offset, const ClientSession& s);

}  // namespace vexlo::transport::internet::tls
