/*
 * Resolves the ECH configuration list for a TLS dial, either by decoding base64 from the config or
 * by fetching an HTTPS record over UDP or DNS-over-HTTPS and taking its "ech" parameter. ApplyEch
 * calls LookupEch, which handles the "name+server" form and calls QueryRecord. QueryRecord finds
 * or creates a CacheEntry keyed by server, name and socket identity, then does one of three
 * things: serves a fresh record, serves a stale one while spawning one background refresh, or
 * waits on Update. Update and the background refresh share the entry's updating flag, so at most
 * one query per entry runs at a time. Record swaps go through CacheEntry's mutex, and the
 * process-wide maps have their own mutexes.
 */
#include "transport/internet/tls/ech_query.h"

#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/encoding/base64.h"
#include "common/errors/logging.h"
#include "common/net/destination.h"
#include "common/protocol/dns/message.h"
#include "common/crypto/rand.h"
#include "common/task/io_pool.h"
#include "transport/internet/doh/client.h"
#include "transport/internet/system_dialer.h"

namespace vexlo::transport::internet::tls {

namespace dns = common::protocol::dns;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPkg = "transport/internet/tls";
constexpr uint16_t kTypeHttps = 65;
constexpr uint16_t kSvcParamEch = 5;
// Size of the UDP reply buffer; QueryUdp parses only the bytes one Read puts into it.
constexpr size_t kMaxUdpReply = 512;

Error err(std::string msg) { return Error::New(kPkg, std::move(msg)); }

std::mutex g_clock_mu;
// Empty unless SetEchClockForTest installed one; Now reads it under g_clock_mu so tests can move
// time while queries run.
EchClock g_clock;

Clock::time_point Now() {
  std::lock_guard l(g_clock_mu);
  return g_clock ? g_clock() : Clock::now();
}

// One cached outcome: a config (empty when the record had no ech parameter) or an error, plus the
// moment it stops being fresh. Readers hold shared_ptrs to const records, so a later Store never
// changes a record already loaded.
struct EchRecord {
  Bytes config;
  Clock::time_point expire;
  Error error;
};

// Per-key slot shared by every caller with that key; the updating flag is set by Lock or
// QueryRecord and cleared by the same task once UpdateLocked returns.
struct CacheEntry {
  std::mutex mu;  // guards `record` (replaced whole, never edited)
  std::shared_ptr<const EchRecord> record;
  std::atomic<bool> updating{false};  // the entry's update lock
  std::shared_ptr<const EchRecord> Load() {
    std::lock_guard l(mu);
    return record;
  }
  void Store(std::shared_ptr<const EchRecord> r) {
    std::lock_guard l(mu);
    record = std::move(r);
  }
};

std::mutex g_cache_mu;
std::map<std::string, std::shared_ptr<CacheEntry>>& Cache() {
  // Allocated once and never deleted, so no destructor runs for it at process exit.
  static auto* m = new std::map<std::string, std::shared_ptr<CacheEntry>>();
  return *m;
}

// Appends a trailing dot unless one is there: "example.com" -> "example.com.", "a." stays "a.", an
// empty name becomes ".".
std::string Fqdn(std::string name) {
  if (name.empty() || name.back() != '.') name.push_back('.');
  return name;
}

// The first "ech" parameter of an HTTPS record's data (priority, target name, parameters).
std::optional<std::span<const uint8_t>> EchParam(std::span<const uint8_t> rdata) {
  WireReader r(rdata);
  // Skips SvcPriority.
  r.u16();
  // Walks the target name label by label up to the zero-length root label, giving up after 128
  // labels so malformed data cannot loop long.
  for (int labels = 0; r.ok(); ++labels) {
    uint8_t n = r.u8();
    if (n == 0 || labels > 127) break;
    r.bytes(n);
  }
  // Each SvcParam is a u16 key and a value with a 16-bit length; an overrun makes ok() false,
  // which ends the loop with nullopt.
  while (r.ok() && !r.empty()) {
    uint16_t key = r.u16();
    auto value = r.vec16();
    if (r.ok() && key == kSvcParamEch) return value;
  }
  return std::nullopt;
}

struct Answer {
  Bytes config;
  uint32_t ttl = 0;
};

// The id is left 0 and ReadAnswer does not check it.
dns::Message HttpsQuestion(const std::string& name) {
  dns::Message q;
  q.header.recursion_desired = true;
  q.header.id = 0;
  q.questions.push_back({Fqdn(name), kTypeHttps, dns::kClassIN});
  return q;
}

// The "ech" parameter of the first HTTPS record for `name` in a reply.
Result<Answer> ReadAnswer(const std::string& name, std::span<const uint8_t> reply) {
  auto m = dns::Parse(reply);
  if (!m) return err("failed to unpack dns response for ECH: " + m.error().String());
  // Records of other types or other owner names are skipped, as are HTTPS records without an ech
  // parameter.
  for (const auto& a : m->answers) {
    if (a.type != kTypeHttps || !dns::SameName(a.name, Fqdn(name))) continue;
    auto ech = EchParam(a.rdata);
    if (!ech) continue;
    std::string b64 = common::encoding::Base64Encode({reinterpret_cast<const char*>(ech->data()), ech->size()});
    common::errors::LogDebug(common::ValueContext(), kPkg, "Get ECH config:", b64, " TTL:", m->answers.front().ttl);
    return Answer{Bytes(ech->begin(), ech->end()), a.ttl};
  }
  // No usable record is not an error: an empty config with the default TTL is cached, so the name
  // is asked again after 300 s.
  return Answer{{}, static_cast<uint32_t>(kEchDefaultTtl.count())};
}

// One HTTPS query over UDP to "udp://host[:port]".
asio::awaitable<Result<Answer>> QueryUdp(std::string name, std::string server, std::shared_ptr<const SocketConfig> sockopt) {
  std::string address = server.substr(6);
  bool missing_port = false;
  (void)common::net::SplitHostPort(address, &missing_port);
  auto dest = common::net::ParseDestination("udp:" + address + (missing_port ? ":53" : ""));
  // A zero port or the IPv4 unspecified address is turned into an error before dialling.
  if (dest && (dest->port == 0 || dest->address.String() == "0.0.0.0")) dest = err("missing host or port");
  if (!dest) co_return err("failed to parse udp dns server " + address + " for ECH: " + dest.error().String());

  std::vector<uint8_t> wire;
  if (auto e = dns::Pack(HttpsQuestion(name), wire)) co_return e;

  auto conn = co_await DefaultSystemDialer::Instance().Dial(std::nullopt, *dest, std::move(sockopt));
  if (!conn) co_return conn.error();
  // One deadline covers both write and read, so the whole exchange is bounded by kEchUdpTimeout (5
  // s).
  auto deadline = Clock::now() + kEchUdpTimeout;
  (*conn)->SetWriteDeadline(deadline);
  (*conn)->SetReadDeadline(deadline);
  auto w = co_await (*conn)->Write(wire);
  if (w.err) {
    (void)(*conn)->Close();
    co_return w.err;
  }
  std::array<uint8_t, kMaxUdpReply> reply;
  auto r = co_await (*conn)->Read(reply);
  (void)(*conn)->Close();
  // A read error still counts as a reply when some bytes arrived; those bytes are parsed.
  if (r.err && r.n == 0) co_return r.err;
  co_return ReadAnswer(name, std::span<const uint8_t>(reply.data(), r.n));
}

// The DoH clients: one per server text and socket settings, kept for the process. Their
// connections live on one io thread each, chosen when the client is made.
std::mutex g_doh_mu;
std::map<std::string, std::shared_ptr<doh::Client>>& DohClients() {
  static auto* m = new std::map<std::string, std::shared_ptr<doh::Client>>();
  return *m;
}

Result<std::shared_ptr<doh::Client>> DohClient(const std::string& server, std::shared_ptr<const SocketConfig> sockopt) {
  // Clients are shared per server text and socket settings, so the same server with different
  // sockopts gets separate connections.
  std::string key = server + "||" + Identity(sockopt.get());
  std::lock_guard l(g_doh_mu);
  auto& slot = DohClients()[key];
  if (slot) return slot;
  auto url = doh::SplitUrl(server);
  if (!url) {
    // operator[] inserted an empty slot; erasing it on failure makes a later call retry instead of
    // finding a null client.
    DohClients().erase(key);
    return url.error();
  }
  // The dialer captures sockopt, so every connection this client opens uses the same socket
  // settings.
  doh::DialFunc dial = [sockopt](common::net::Destination dest) {
    return DefaultSystemDialer::Instance().Dial(std::nullopt, std::move(dest), sockopt);
  };
  auto settings = doh::SettingsFor(url->scheme == "https", *url, std::move(dial));
  if (!settings) {
    DohClients().erase(key);
    return settings.error();
  }
  settings->idle_timeout = kEchDohIdleTimeout;
  settings->read_idle_timeout = kEchDohPingTimeout;
  settings->request_timeout = kEchDohRequestTimeout;
  // Picked once here: all of this client's connections run on that io thread.
  settings->executor = common::task::IoPool::Default().Next();
  slot = doh::Client::New(std::move(*settings));
  return slot;
}

// One HTTPS query POSTed to a "https://" or "h2c://" URL.
asio::awaitable<Result<Answer>> QueryDoh(std::string name, std::string server, std::shared_ptr<const SocketConfig> sockopt) {
  auto client = DohClient(server, std::move(sockopt));
  if (!client) co_return client.error();
  dns::Message q = HttpsQuestion(name);
  q.edns = dns::Edns{};
  q.edns->udp_size = 4096;
  // Random padding of 100 to 300 bytes makes each request a different size.
  q.edns->options.push_back(dns::PaddingOption(size_t(common::crypto::RandBetween(100, 300))));
  std::vector<uint8_t> wire;
  if (auto e = dns::Pack(q, wire)) co_return e;
  // No deadline is passed; the client's request_timeout bounds the exchange.
  auto reply = co_await (*client)->Post(std::move(wire), Clock::time_point::max());
  if (!reply) co_return reply.error();
  // Any status other than 200 is an error, even when a body came back.
  if (reply->status != 200) co_return err("query failed with response code:" + std::to_string(reply->status));
  co_return ReadAnswer(name, reply->body);
}

asio::awaitable<Result<Answer>> DnsQuery(std::string name, std::string server, std::shared_ptr<const SocketConfig> sockopt) {
  if (server.starts_with("udp://")) co_return co_await QueryUdp(std::move(name), std::move(server), std::move(sockopt));
  if (server.starts_with("https://") || server.starts_with("h2c://"))
    co_return co_await QueryDoh(std::move(name), std::move(server), std::move(sockopt));
  // Any other scheme yields an empty config with TTL 0, which UpdateLocked caches for
  // kEchDefaultTtl: the caller gets no ECH rather than an error.
  co_return Answer{{}, 0};
}

// Update of one entry while holding its lock.
asio::awaitable<Result<Bytes>> UpdateLocked(std::shared_ptr<CacheEntry> entry, std::string name, std::string server,
                                            std::string force_query, std::shared_ptr<const SocketConfig> sockopt) {
  // Double check: another task may have refreshed the entry while this one waited in Lock; its
  // fresh, error-free record is returned without a query.
  auto cur = entry->Load();
  if (cur && Now() < cur->expire && !cur->error) {
    common::errors::LogDebug(common::ValueContext(), kPkg, "Cache hit for domain after double check: ", name);
    co_return cur->config;
  }
  common::errors::LogDebug(common::ValueContext(), kPkg, "Trying to query ECH config for domain: ", name, " with ECH server: ", server);
  auto answer = co_await DnsQuery(name, server, std::move(sockopt));
  // In "full" mode a failed query returns without touching the cache, so the previous record stays
  // and the next call queries again; in "half" and "none" the error is cached for kEchDefaultTtl.
  if (!answer && force_query == "full") co_return answer.error();
  auto rec = std::make_shared<EchRecord>();
  if (answer) {
    rec->config = std::move(answer->config);
    // A TTL of 0 falls back to the default: ttl 0 -> 300 s, ttl 60 -> 60 s.
    rec->expire = Now() + (answer->ttl ? std::chrono::seconds(answer->ttl) : kEchDefaultTtl);
  } else {
    rec->error = answer.error();
    rec->expire = Now() + kEchDefaultTtl;
  }
  entry->Store(rec);
  if (rec->error) co_return rec->error;
  co_return rec->config;
}

// Takes the entry's lock, waiting (without blocking the thread) while another update runs.
asio::awaitable<bool> Lock(std::shared_ptr<CacheEntry> entry) {
  // Polls the flag every 50 ms on a timer, so the executor thread keeps serving other coroutines
  // while waiting.
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 1200; ++i) {  // at most about 60 s: longer than any one query (30 s over HTTPS, after its connect)
    bool expected = false;
    if (entry->updating.compare_exchange_strong(expected, true)) co_return true;
    t.expires_after(std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
  }
  // After 1200 tries of 50 ms (about 60 s) Update gives up with an error and sends no query.
  co_return false;
}

asio::awaitable<Result<Bytes>> Update(std::shared_ptr<CacheEntry> entry, std::string name, std::string server, std::string force_query,
                                      std::shared_ptr<const SocketConfig> sockopt) {
  if (!co_await Lock(entry)) co_return err("ECH config update of " + name + " did not finish");
  auto r = co_await UpdateLocked(entry, std::move(name), std::move(server), std::move(force_query), std::move(sockopt));
  // Releases the flag Lock took so waiting tasks can take it.
  entry->updating = false;
  co_return r;
}

// Starts with updating already set by QueryRecord and only clears it when done; later callers see
// the result through the stored record.
asio::awaitable<void> UpdateInBackground(std::shared_ptr<CacheEntry> entry, std::string name, std::string server,
                                         std::string force_query, std::shared_ptr<const SocketConfig> sockopt) {
  (void)co_await UpdateLocked(entry, std::move(name), std::move(server), std::move(force_query), std::move(sockopt));
  entry->updating = false;
}

Result<Bytes> FromRecord(const EchRecord& r) {
  if (r.error) return r.error;
  return r.config;
}

}  // namespace

void SetEchClockForTest(EchClock clock) {
  // Takes g_clock_mu so a swap never races Now().
  std::lock_guard l(g_clock_mu);
  g_clock = std::move(clock);
}

// Drops the map's references only; entries still held by running queries or background refreshes
// stay alive until those finish.
void ClearEchCacheForTest() {
  std::lock_guard l(g_cache_mu);
  Cache().clear();
}

asio::awaitable<Result<Bytes>> QueryRecord(std::string name, std::string server, std::string force_query,
                                           std::shared_ptr<const SocketConfig> sockopt) {
  std::shared_ptr<CacheEntry> entry;
  {
    std::lock_guard l(g_cache_mu);
    // The key is "server|name|identity", so the same name asked at two servers is cached twice.
    auto& slot = Cache()[server + "|" + name + "|" + Identity(sockopt.get())];
    // The map lock is held only for this lookup, never across a query.
    if (!slot) slot = std::make_shared<CacheEntry>();
    entry = slot;
  }
  auto rec = entry->Load();
  auto now = Now();
  // A fresh record is served as is; a fresh cached error is served straight away only in "none"
  // mode.
  if (rec && now < rec->expire && (!rec->error || force_query == "none")) {
    common::errors::LogDebug(common::ValueContext(), kPkg, "Cache hit for domain: ", name);
    co_return FromRecord(*rec);
  }
  // No record yet, or expired more than kEchStaleWindow (4 h) ago: the caller waits for a query.
  // Expired 10 min ago takes the stale path below; expired 5 h ago goes to Update.
  if (!rec || now - rec->expire > kEchStaleWindow) co_return co_await Update(entry, name, server, force_query, sockopt);
  // Stale within the window: one background refresh, the stale record now.
  bool expected = false;
  // Only the task that wins the flag spawns a refresh; others, including tasks arriving while
  // Update holds the flag, just return the record. A fresh cached error outside "none" mode also
  // lands here and is returned while a refresh runs.
  if (entry->updating.compare_exchange_strong(expected, true)) {
    auto ex = co_await asio::this_coro::executor;
    // Detached on the caller's executor; the coroutine holds its own copies of the arguments and
    // the entry's shared_ptr, so it outlives this call.
    asio::co_spawn(ex, UpdateInBackground(entry, name, server, force_query, sockopt), asio::detached);
  }
  co_return FromRecord(*rec);
}

asio::awaitable<Result<Bytes>> LookupEch(Config config, std::string server_name) {
  unsigned char ip[16];
  // An IP literal is not a DNS name, so query_name stays empty and only the "name+server" form can
  // supply one.
  std::string query_name =
      inet_pton(AF_INET, server_name.c_str(), ip) == 1 || inet_pton(AF_INET6, server_name.c_str(), ip) == 1 ? "" : server_name;
  std::string mode = config.ech_force_query.empty() ? "full" : config.ech_force_query;
  // The mode is checked first, so an invalid mode fails even when the list is plain base64.
  if (mode != "full" && mode != "half" && mode != "none") co_return err("Invalid ECHForceQuery: " + config.ech_force_query);
  const std::string& list = config.ech_config_list;
  // No "://" means the setting is the list itself in base64, returned without a DNS query or the
  // cache.
  if (list.find("://") == std::string::npos) {
    auto decoded = common::encoding::Base64Decode(list);
    if (!decoded) co_return err("Failed to unmarshal ECHConfigList: illegal base64 data");
    co_return Bytes(decoded->begin(), decoded->end());
  }
  std::string server = list;
  if (size_t plus = list.find('+'); plus != std::string::npos) {
    if (list.find('+', plus + 1) != std::string::npos) co_return err("Invalid ECH DNS server format: " + list);
    query_name = list.substr(0, plus);
    server = list.substr(plus + 1);
  }
  if (query_name.empty())
    co_return err("Using DNS for ECH Config needs serverName or use Server format example.com+https://1.1.1.1/dns-query");
  auto r = co_await QueryRecord(query_name, server, mode, config.ech_socket_settings);
  // Base keeps the underlying error as the cause, so the log shows the domain, the server and why
  // the query failed.
  if (!r) co_return err("Failed to query ECH DNS record for domain: " + query_name + " at server: " + server).Base(r.error());
  co_return r;
}

asio::awaitable<Bytes> ApplyEch(Config config, std::string server_name) {
  // An unrecognised mode counts as not full here; LookupEch fails on it, and the error is logged
  // at info and yields an empty list.
  bool full = config.ech_force_query.empty() || config.ech_force_query == "full";
  auto r = co_await LookupEch(config, std::move(server_name));
  if (!r) common::errors::Log(common::ValueContext(), full ? common::log::Severity::Error : common::log::Severity::Info, r.error());
  // An empty result means the server published no ech parameter; "full" mode treats it like a
  // failure.
  if ((!r || r->empty()) && full) co_return Bytes(std::begin(kInvalidEchConfigList), std::end(kInvalidEchConfigList));
  // Outside "full" mode an error becomes an empty list.
  co_return r ? std::move(*r) : Bytes{};
}

}  // namespace vexlo::transport::internet::tls
