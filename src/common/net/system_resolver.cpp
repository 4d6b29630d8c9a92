/*
 * Answers host-name, SRV and TXT queries through the C library's resolver, in blocking forms and
 * in awaitable forms that hand the blocking call to a LookupPool. In Run, each caller adds a
 * Waiter to the Flight for its key and sleeps on the waiter's timer; if no flight exists, Run
 * creates one and posts one job. That job, RunFlight, makes the call and then takes the flight's
 * waiters out of the map under the mutex. It then has deliver post the answer to each caller's
 * executor, where the answer is stored and the timer cancelled to wake the caller. A waiter whose
 * timer expires, or whose coroutine is cancelled, marks itself gave_up: it is sent nothing, and a
 * flight nobody still wants is not run.
 */
#include "common/net/system_resolver.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "common/task/blocking_pool.h"

namespace vexlo::common::net {

namespace {

constexpr std::string_view kPkg = "common/net";

// res_nquery with a per-call resolver state (the global one is not thread-safe).
Result<std::vector<uint8_t>> query(const std::string& name, int type) {
  // The state is zeroed before res_ninit and closed after the query on the success path, so pool
  // threads never share one.
  struct __res_state rs;
  std::memset(&rs, 0, sizeof rs);
  if (res_ninit(&rs) != 0) return Error::New(kPkg, "lookup " + name + ": resolver unavailable");
  // 65536 bytes holds the largest DNS message; the answer is cut down to the returned length.
  std::vector<uint8_t> answer(65536);
  int n = res_nquery(&rs, name.c_str(), ns_c_in, type, answer.data(), static_cast<int>(answer.size()));
  // The error kind is read before res_nclose releases the state.
  int herr = rs.res_h_errno;
  res_nclose(&rs);
  if (n < 0) {
    // "Host not found" maps to "no such host", "no data" to "no such record", and anything else to
    // "server misbehaving".
    std::string why = herr == HOST_NOT_FOUND ? "no such host" : herr == NO_DATA ? "no such record" : "server misbehaving";
    return Error::New(kPkg, "lookup " + name + ": " + why);
  }
  answer.resize(static_cast<size_t>(n));
  return answer;
}

}  // namespace

Result<std::vector<Address>> SystemLookupIpBlocking(const std::string& host, bool want_ipv4, bool want_ipv6) {
  Address literal = ParseAddress(host);
  if (literal.IsIP()) {
    if ((literal.IsIPv4() && !want_ipv4) || (literal.IsIPv6() && !want_ipv6))
      return Error::New(kPkg, "lookup " + host + ": no suitable address");
    return std::vector<Address>{literal};
  }
  addrinfo hints{};
  // When neither family is wanted, IPv6 is asked for and then dropped below, so the result is "no
  // suitable address".
  hints.ai_family = want_ipv4 && want_ipv6 ? AF_UNSPEC : want_ipv4 ? AF_INET : AF_INET6;
  // A fixed socket type stops getaddrinfo from repeating each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return Error::New(kPkg, "lookup " + host + ": " + why);
  }
  std::vector<Address> v4, v6;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      auto a = *IPAddress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
      if (std::find(v4.begin(), v4.end(), a) == v4.end()) v4.push_back(a);
    } else if (ai->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      auto a = *IPAddress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
      // An IPv6 answer that Address reports as IPv4 is filed, and deduplicated, with the IPv4
      // addresses.
      auto& list = a.IsIPv4() ? v4 : v6;
      if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
    }
  }
  freeaddrinfo(res);
  std::vector<Address> out;
  // IPv4 addresses come first, each family in getaddrinfo's order; an unwanted family is left out.
  if (want_ipv4) out = std::move(v4);
  if (want_ipv6) out.insert(out.end(), v6.begin(), v6.end());
  if (out.empty()) return Error::New(kPkg, "lookup " + host + ": no suitable address");
  return out;
}

Result<std::vector<SrvRecord>> SystemLookupSrvBlocking(const std::string& service, const std::string& proto,
                                                          const std::string& name) {
  // Service "sip", proto "tcp" and name "a.test" give "_sip._tcp.a.test".
  std::string qname = "_" + service + "._" + proto + "." + name;
  auto answer = query(qname, ns_t_srv);
  if (!answer) return answer.error();
  ns_msg msg;
  if (ns_initparse(answer->data(), static_cast<int>(answer->size()), &msg) != 0)
    return Error::New(kPkg, "lookup " + qname + ": cannot parse DNS message");
  std::vector<SrvRecord> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    // Records that fail to parse, have another type or have fewer than 7 bytes are skipped; 7
    // bytes are the three 16-bit fields plus at least one name byte.
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
    const uint8_t* rd = ns_rr_rdata(rr);
    SrvRecord r;
    // Big-endian fields: the bytes 0x00 0x0a give priority 10.
    r.priority = static_cast<uint16_t>(rd[0] << 8 | rd[1]);
    r.weight = static_cast<uint16_t>(rd[2] << 8 | rd[3]);
    r.port = static_cast<uint16_t>(rd[4] << 8 | rd[5]);
    char target[NS_MAXDNAME];
    // The target is expanded against the whole message because it may point back into earlier
    // names; a bad name drops only this record.
    if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0) continue;
    r.target = target;
    // "host.a.test" becomes "host.a.test.".
    if (!r.target.empty() && r.target.back() != '.') r.target += '.';
    out.push_back(std::move(r));
  }
  if (out.empty()) return Error::New(kPkg, "lookup " + qname + ": no such record");
  // Records with equal priority and weight keep their answer order. Example: (10,5), (10,20),
  // (5,1) sorts to (5,1), (10,20), (10,5).
  std::stable_sort(out.begin(), out.end(), [](const SrvRecord& a, const SrvRecord& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  return out;
}

Result<std::vector<std::string>> SystemLookupTxtBlocking(const std::string& name) {
  auto answer = query(name, ns_t_txt);
  if (!answer) return answer.error();
  ns_msg msg;
  if (ns_initparse(answer->data(), static_cast<int>(answer->size()), &msg) != 0)
    return Error::New(kPkg, "lookup " + name + ": cannot parse DNS message");
  std::vector<std::string> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_txt) continue;
    const uint8_t* rd = ns_rr_rdata(rr);
    // The data is a run of length-prefixed strings, joined together: 3 'a' 'b' 'c' 2 'd' 'e' gives
    // "abcde". A length that runs past the end is clipped to the bytes left.
    size_t len = ns_rr_rdlen(rr), pos = 0;
    std::string text;
    while (pos < len) {
      size_t n = rd[pos++];
      n = std::min(n, len - pos);
      text.append(reinterpret_cast<const char*>(rd + pos), n);
      pos += n;
    }
    out.push_back(std::move(text));
  }
  if (out.empty()) return Error::New(kPkg, "lookup " + name + ": no such record");
  return out;
}

// Lets one map hold flights of every result type; Run takes an existing entry back as Flight<T>.
struct LookupPool::FlightBase {
  virtual ~FlightBase() = default;
};

namespace {

// One caller of a lookup. Its timer and result are used on the caller's thread only.
template <class T>
struct Waiter {
  // The timer is both the time-out and the wake-up: deliver cancels it once the result is stored.
  explicit Waiter(asio::any_io_executor e) : timer(std::move(e)) {}
  asio::steady_timer timer;
  std::optional<Result<T>> result;
};

// One lookup in flight and everyone waiting for it (under Impl::mu).
template <class T>
struct Flight final : LookupPool::FlightBase {
  struct Entry {
    std::shared_ptr<Waiter<T>> waiter;
    // Keeps the caller's io_context from running out of work before delivery is posted.
    asio::executor_work_guard<asio::any_io_executor> guard;
    bool gave_up = false;
  };
  std::vector<Entry> waiters;
};

}  // namespace

struct LookupPool::Impl {
  Impl(size_t threads, size_t queue_limit) : pool(threads, queue_limit) {}
  std::mutex mu;
  // A key is present only from a successful post until RunFlight takes the flight's waiters.
  std::unordered_map<std::string, std::shared_ptr<FlightBase>> flights;
  // Last: destroyed first, waiting for the running jobs that use the members above.
  common::task::BlockingPool pool;
};

namespace {

// Hands each waiter its answer on its own thread (where its state is also released).
template <class T>
void deliver(std::vector<typename Flight<T>::Entry> entries, const std::optional<Result<T>>& r) {
  for (auto& e : entries) {
    auto ex = e.guard.get_executor();
    // Each posted handler gets its own copy of the result.
    if (r && !e.gave_up) {
      asio::post(ex, [w = std::move(e.waiter), r = *r]() mutable {
        if (w->result) return;
        w->result.emplace(std::move(r));
        w->timer.cancel();
      });
    } else {
      // Even with nothing to deliver, a handler is posted, so the last reference to the waiter,
      // and its timer, is released on the waiter's own thread.
      asio::post(ex, [w = std::move(e.waiter)] {});
    }
    e.guard.reset();
  }
}

// Runs on a pool thread. It skips the call when every waiter gave up; otherwise it calls `work`
// without the mutex, then takes the waiters under it, so callers who joined during the call get
// the answer too.
template <class T>
void RunFlight(LookupPool::Impl& impl, const std::string& key, const std::shared_ptr<Flight<T>>& flight,
                const std::function<Result<T>()>& work) {
  auto take = [&] {
    auto it = impl.flights.find(key);
    // Erases the entry only when it is this flight, after which a new caller with the key starts a
    // fresh lookup.
    if (it != impl.flights.end() && it->second == flight) impl.flights.erase(it);
    return std::move(flight->waiters);
  };
  {
    std::unique_lock lock(impl.mu);
    bool wanted = std::any_of(flight->waiters.begin(), flight->waiters.end(), [](const auto& e) { return !e.gave_up; });
    if (!wanted) {
      // Everyone gave up while it was queued: not worth a C-library call.
      auto entries = take();
      lock.unlock();
      deliver<T>(std::move(entries), std::nullopt);
      return;
    }
  }
  std::optional<Result<T>> r(work());
  std::vector<typename Flight<T>::Entry> entries;
  {
    std::lock_guard lock(impl.mu);
    entries = take();
  }
  deliver<T>(std::move(entries), r);
}

}  // namespace

LookupPool& LookupPool::Default() {
  // Three threads and at most 256 queued lookups, using the system host lookup.
  static auto* pool = new LookupPool(3, 256, SystemLookupIpBlocking);
  return *pool;
}

LookupPool::LookupPool(size_t threads, size_t queue_limit, IPLookup ip_lookup)
    : impl_(std::make_shared<Impl>(threads, queue_limit)), ip_lookup_(std::move(ip_lookup)) {}

LookupPool::~LookupPool() = default;

// Every key must be used with one result type only, since an existing flight is taken as a
// Flight<T>.
template <class T>
asio::awaitable<Result<T>> LookupPool::Run(std::string key, std::function<Result<T>()> work, std::string what,
                                           std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter<T>>(ex);
  w->timer.expires_after(timeout);
  Impl* impl = impl_.get();
  std::shared_ptr<Flight<T>> flight;
  bool refused = false;
  {
    std::lock_guard lock(impl->mu);
    auto it = impl->flights.find(key);
    if (it != impl->flights.end()) {
      flight = std::static_pointer_cast<Flight<T>>(it->second);
      // A caller with the same key joins the flight in progress instead of starting another
      // C-library call.
      flight->waiters.push_back({w, asio::make_work_guard(ex)});
    } else {
      flight = std::make_shared<Flight<T>>();
      flight->waiters.push_back({w, asio::make_work_guard(ex)});
      std::function<void()> job = [impl, key, flight, work = std::move(work)] { RunFlight<T>(*impl, key, flight, work); };
      // The flight enters the map only once the pool accepts its job, so nobody joins a flight
      // that will never run.
      if (impl->pool.TryPost(job)) {
        impl->flights.emplace(key, flight);
      } else {
        refused = true;
        flight->waiters.clear();
      }
    }
  }
  if (refused) co_return Error::New(kPkg, "lookup " + what + ": resolver busy, too many lookups waiting");
  // Completes when the time-out passes, when deliver cancels the timer, or with operation_aborted
  // when the coroutine is cancelled.
  auto [ec] = co_await w->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // A stored result wins even though the wake-up came as a cancel.
  if (w->result) co_return std::move(*w->result);
  // deliver cancels only after storing a result, so an abort without a result is the coroutine's
  // own cancellation.
  bool cancelled = ec == asio::error::operation_aborted;
  {
    // Timed out or cancelled: a late answer is dropped, and a queued lookup nobody waits
    // for any more is not run.
    std::lock_guard lock(impl->mu);
    // Flagged rather than removed, so deliver sends this waiter nothing and RunFlight can tell
    // nobody wants the answer.
    for (auto& e : flight->waiters)
      if (e.waiter == w) e.gave_up = true;
  }
  co_return Error::New(kPkg, "lookup " + what + (cancelled ? ": operation was canceled" : ": i/o timeout"));
}

// Instantiated here for the three result types because Run's body exists only in this file.
template asio::awaitable<Result<std::vector<Address>>> LookupPool::Run(std::string, std::function<Result<std::vector<Address>>()>,
                                                                       std::string, std::chrono::milliseconds);
template asio::awaitable<Result<std::vector<SrvRecord>>> LookupPool::Run(std::string,
                                                                         std::function<Result<std::vector<SrvRecord>>()>,
                                                                         std::string, std::chrono::milliseconds);
template asio::awaitable<Result<std::vector<std::string>>> LookupPool::Run(
    std::string, std::function<Result<std::vector<std::string>>()>, std::string, std::chrono::milliseconds);

asio::awaitable<Result<std::vector<Address>>> LookupPool::LookupIP(std::string host, bool want_ipv4, bool want_ipv6,
                                                                   std::chrono::milliseconds timeout) {
  // Literals are answered inline, bypassing the pool and its queue.
  if (ParseAddress(host).IsIP()) co_return SystemLookupIpBlocking(host, want_ipv4, want_ipv6);
  // Both families for "a.test" give "46 a.test", so lookups for different families never share a
  // flight.
  std::string key = std::string(want_ipv4 ? "4" : "") + (want_ipv6 ? "6" : "") + " " + host;
  // Uses this pool's IP function, so a test pool runs its own.
  std::function<Result<std::vector<Address>>()> work = [lookup = ip_lookup_, host, want_ipv4, want_ipv6] {
    return lookup(host, want_ipv4, want_ipv6);
  };
  auto r = co_await Run<std::vector<Address>>(std::move(key), std::move(work), host, timeout);
  co_return r;
}

// Each lambda is a named local: g++ 12 mishandles temporaries inside co_await expressions.
asio::awaitable<Result<std::vector<Address>>> SystemLookupIp(std::string host, bool want_ipv4, bool want_ipv6,
                                                              std::chrono::milliseconds timeout) {
  auto r = co_await LookupPool::Default().LookupIP(std::move(host), want_ipv4, want_ipv6, timeout);
  co_return r;
}

asio::awaitable<Result<std::vector<SrvRecord>>> SystemLookupSrv(std::string service, std::string proto,
                                                                 std::string name, std::chrono::milliseconds timeout) {
  std::string what = "_" + service + "._" + proto + "." + name;
  std::function<Result<std::vector<SrvRecord>>()> work = [service, proto, name] {
    return SystemLookupSrvBlocking(service, proto, name);
  };
  // The "SRV " prefix, like "TXT ", keeps these keys apart from IP keys, which start with 4, 6 or
  // a space.
  std::string key = "SRV " + what;
  auto r = co_await LookupPool::Default().Run<std::vector<SrvRecord>>(std::move(key), std::move(work), what, timeout);
  co_return r;
}

asio::awaitable<Result<std::vector<std::string>>> SystemLookupTxt(std::string name,
                                                                   std::chrono::milliseconds timeout) {
  std::function<Result<std::vector<std::string>>()> work = [name] { return SystemLookupTxtBlocking(name); };
  std::string key = "TXT " + name;
  auto r = co_await LookupPool::Default().Run<std::vector<std::string>>(std::move(key), std::move(work), name, timeout);
  co_return r;
}

}  // namespace vexlo::common::net
