#pragma once
// The operating system's resolver, used where the engine asks the system rather than its own
// DNS client: host names, SRV and TXT records. Lookups block inside the C library, so they
// run on a small process-wide pool of threads with a bounded queue, never on an io thread;
// the awaiting coroutine is resumed on its own executor, which must be single-threaded (one
// io_context per thread). Identical lookups in flight share one C-library call. A lookup
// that outlives its time-out (or whose coroutine is cancelled) is abandoned: the caller gets
// "i/o timeout" and the late answer is dropped; queued work that every caller abandoned is
// dropped without running. With the queue full a lookup fails at once ("resolver busy").
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/address.h"
#include "common/result.h"

namespace vexlo::common::net {

struct SrvRecord {
  std::string target;
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

inline constexpr std::chrono::milliseconds kSystemLookupTimeout{8000};

// Addresses of `host` (IPv4 first when both are wanted, each family in the resolver's order).
// `host` may also be an IP text, which is returned as it is.
asio::awaitable<Result<std::vector<Address>>> SystemLookupIp(std::string host, bool want_ipv4, bool want_ipv6,
                                                              std::chrono::milliseconds timeout = kSystemLookupTimeout);
// SRV records of _service._proto.name, sorted by priority then weight (highest weight first).
asio::awaitable<Result<std::vector<SrvRecord>>> SystemLookupSrv(std::string service, std::string proto,
                                                                 std::string name,
                                                                 std::chrono::milliseconds timeout = kSystemLookupTimeout);
// TXT records of `name`, each record's strings joined.
asio::awaitable<Result<std::vector<std::string>>> SystemLookupTxt(std::string name,
                                                                   std::chrono::milliseconds timeout = kSystemLookupTimeout);

// The pool the lookups above run on; a separate one (its own threads, queue and blocking
// function) can be made for tests.
class LookupPool {
 public:
  using IPLookup = std::function<Result<std::vector<Address>>(const std::string& host, bool want_ipv4, bool want_ipv6)>;
  // The process-wide pool (never destroyed: a lookup stuck in the C library must not hold
  // up process exit).
  static LookupPool& Default();
  LookupPool(size_t threads, size_t queue_limit, IPLookup ip_lookup);
  ~LookupPool();

  asio::awaitable<Result<std::vector<Address>>> LookupIP(std::string host, bool want_ipv4, bool want_ipv6,
                                                         std::chrono::milliseconds timeout);
  // Any other blocking lookup, merged with those of the same `key` in flight.
  template <class T>
  asio::awaitable<Result<T>> Run(std::string key, std::function<Result<T>()> work, std::string what,
                                 std::chrono::milliseconds timeout);

  struct FlightBase;
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  IPLookup ip_lookup_;
};

// The blocking forms, for threads that may block (tests, tools).
Result<std::vector<Address>> SystemLookupIpBlocking(const std::string& host, bool want_ipv4, bool want_ipv6);
Result<std::vector<SrvRecord>> SystemLookupSrvBlocking(const std::string& service, const std::string& proto,
                                                          const std::string& name);
Result<std::vector<std::string>> SystemLookupTxtBlocking(const std::string& name);

}  // namespace vexlo::common::net
