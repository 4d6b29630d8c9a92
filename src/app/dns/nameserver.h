#pragma once
// Name servers: classic DNS over UDP, DNS over TCP, DNS over HTTPS (POST, RFC 8484) over
// HTTP/2, and the system resolver ("localhost"). The network kinds share one cached query: a
// lookup becomes one question per wanted family, sent at once; answers go to the server's
// cache; identical lookups in flight share one exchange; with serve-stale an expired answer is
// returned at once (TTL 1) while a refresh runs in the background.
//
// Replies are accepted only when their message ID (from the secure random source), question
// name, type and class match the query; UDP queries use a connected socket of their own, so
// only the server's address can answer. A truncated UDP reply is asked again with an EDNS0
// record, and a reply still truncated then is asked over TCP.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/dns/cache.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/protocol/dns/message.h"
#include "features/dns/client.h"

namespace vexlo::app::dns {

using features::dns::IPOption;
using features::dns::LookupResult;

// Opens a connection to a destination (TCP, or UDP as a connected datagram connection) on the
// calling coroutine's executor.
using DialFunc = std::function<asio::awaitable<Result<std::shared_ptr<common::net::Conn>>>(common::net::Destination)>;
// The system dialer, straight to the destination.
DialFunc DirectDial();

class NameServer {
 public:
  virtual ~NameServer() = default;
  virtual std::string Name() const = 0;
  virtual bool IsDisableCache() const = 0;
  // Addresses of `domain` for the wanted families; the lookup gives up after `timeout`.
  virtual asio::awaitable<Result<LookupResult>> QueryIP(std::string domain, IPOption opt,
                                                        std::chrono::milliseconds timeout) = 0;
};

struct ServerOptions {
  bool disable_cache = false;
  bool serve_stale = false;
  uint32_t serve_expired_ttl = 0;
  std::optional<common::net::Address> client_ip;
  Clock clock;  // for tests; steady_clock when empty
  // How connections are opened: through the routing dispatcher (see routed_dial.h), or
  // directly for the "+local" kinds. Empty: directly.
  DialFunc dial;
  // The "fakedns" server of the instance, when it has fake DNS.
  std::shared_ptr<NameServer> fake_dns;
};

// The parsed answer of one question: addresses of the asked type, expiry from the smallest TTL
// (0 counts as 1 s; 300 s at most), for an answer without addresses the SOA minimum (capped at
// 300 s), and the response code.
IPRecord RecordFromReply(std::span<const uint8_t> wire, uint16_t qtype, std::chrono::steady_clock::time_point now);
// The query message for one question: recursion desired, a random ID, and an EDNS0 record
// (UDP payload 1350, DO, extended response code 0) with the client subnet and padding when
// either is given.
common::protocol::dns::Message BuildQuery(const std::string& fqdn, uint16_t qtype,
                                          const std::optional<common::net::Address>& client_ip, size_t padding);
// True when `reply` answers `query`: same ID, a response, the same question.
bool Answers(const common::protocol::dns::Message& query, std::span<const uint8_t> reply);

class CachedNameServer : public NameServer, public std::enable_shared_from_this<CachedNameServer> {
 public:
  bool IsDisableCache() const override { return cache_.disabled(); }
  asio::awaitable<Result<LookupResult>> QueryIP(std::string domain, IPOption opt,
                                                std::chrono::milliseconds timeout) override;
  CacheController& cache() { return cache_; }
  // Exchanges started (one per question sent), for tests and statistics.
  uint64_t exchanges() const { return exchanges_.load(); }

 protected:
  CachedNameServer(std::string name, const ServerOptions& o);
  // One question to the server and its answer.
  virtual asio::awaitable<Result<IPRecord>> Exchange(std::string fqdn, uint16_t qtype,
                                                     std::chrono::steady_clock::time_point deadline) = 0;
  // An error that fails the lookup before anything is sent, or none.
  virtual Error Refuse(const std::string&) const { return {}; }

  ServerOptions opt_;
  std::atomic<uint64_t> exchanges_{0};
  CacheController cache_;

 private:
  struct Flight;
  static asio::awaitable<void> RunFlight(std::shared_ptr<CachedNameServer> self, std::shared_ptr<Flight> f,
                                         std::string key, std::string fqdn, IPOption opt,
                                         std::chrono::steady_clock::time_point deadline);
  static asio::awaitable<FamilyResult> Ask(std::shared_ptr<CachedNameServer> self, std::string fqdn, uint16_t qtype,
                                           std::chrono::steady_clock::time_point deadline);

  std::mutex flights_mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

// Kinds of name server addresses.
struct ServerAddress {
  enum Kind { kUDP, kTCP, kDoH, kLocalhost, kQUIC, kFakeDNS } kind = kUDP;
  bool local = false;  // dialled directly
  bool tls = true;     // DoH with TLS ("https"), else h2c
  common::net::Destination dest;
  std::string url;   // DoH: the whole URL
  std::string host;  // DoH: the URL's host
  std::string path;  // DoH: the URL's path
  std::string authority;
};
// Reads a server address: an IP, "localhost", "fakedns", or scheme://host[:port][/path] with
// the schemes https, h2c, https+local, h2c+local, quic+local, tcp, tcp+local; any other text
// is a host name for classic UDP. `port` 0 means the kind's default.
Result<ServerAddress> ParseServerAddress(std::string_view text, uint16_t port);

// Makes the server for an address. DNS over HTTPS speaks TLS with the "chrome" hello and checks
// the server's certificate against the system's roots for the URL's host; DNS over QUIC
// answers "not supported by this build"; "fakedns" needs the fake DNS feature.
Result<std::shared_ptr<NameServer>> NewServer(std::string_view address, uint16_t port, ServerOptions opt);

// The operating system's resolver on the lookup pool; TTL 300; never cached.
class LocalNameServer final : public NameServer {
 public:
  std::string Name() const override { return "localhost"; }
  bool IsDisableCache() const override { return true; }
  asio::awaitable<Result<LookupResult>> QueryIP(std::string domain, IPOption opt,
                                                std::chrono::milliseconds timeout) override;
};

}  // namespace vexlo::app::dns
