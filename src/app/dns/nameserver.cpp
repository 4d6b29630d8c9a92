/*
 * Implements the DNS feature's name servers: classic DNS over UDP with a fall-back to TCP, DNS
 * over TCP, DNS over HTTPS, the system resolver, and the factory that picks one of them from an
 * address string. CachedNameServer holds the common path. QueryIP consults the cache and joins or
 * starts one flight per name and set of families. The flight asks each wanted family through the
 * subclass's Exchange, turns each reply into an IPRecord with RecordFromReply and stores that
 * record in the cache. Subclasses only build, send and check a single query with the shared
 * BuildQuery and Answers, bounded by one deadline.
 */
#include "app/dns/nameserver.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/buf/io_errors.h"
#include "common/crypto/rand.h"
#include "common/net/socket_conn.h"
#include "common/net/system_resolver.h"
#include "common/signal/done/done.h"
#include "transport/internet/system_dialer.h"
#include "transport/internet/doh/client.h"

namespace vexlo::app::dns {
namespace {

namespace wire = common::protocol::dns;
using common::net::Address;
using std::chrono::steady_clock;

constexpr std::string_view kCaller = "app/dns";
// The EDNS UDP payload size advertised by every query that carries EDNS.
constexpr uint16_t kEdnsPayload = 1350;
// The cap on any TTL taken from a reply, and the TTL used when a reply gives none.
constexpr int64_t kMaxCacheSeconds = 300;
// The deadline of a background refresh of a stale entry, independent of the caller's timeout.
constexpr std::chrono::seconds kStaleRefreshTimeout{8};
// The largest possible DNS datagram, since a DNS length is 16 bits.
constexpr size_t kMaxReply = 65535;

// A query ID made from two random bytes, the first one high.
uint16_t RandomID() {
  uint8_t b[2];
  common::crypto::RandBytes(b);
  return uint16_t(b[0] << 8 | b[1]);
}

// The case changes apply to ASCII only; every other byte passes through unchanged.
std::string Upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

// Reads until p is full. An error that comes with the final bytes is ignored, since the span is
// already full; an error before that ends the read and is returned.
asio::awaitable<Status> ReadExactly(common::net::Conn& c, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto r = co_await c.Read(p.subspan(got));
    got += r.n;
    if (got < p.size() && r.err) co_return r.err;
  }
  co_return Status{};
}

// A deadline that has passed fails the exchange with "i/o timeout".
bool Passed(steady_clock::time_point deadline) { return steady_clock::now() >= deadline; }

}  // namespace

namespace {

// A UDP socket connected to `dest`: the kernel passes on only datagrams from that address.
asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialConnectedUDP(common::net::Destination dest) {
  auto ex = co_await asio::this_coro::executor;
  Address ip = dest.address;
  // A server given by name is resolved through the system resolver, asking for both families, and
  // its first address is used; a lookup with no address gives an empty response.
  if (ip.IsDomain()) {
    auto ips = co_await common::net::SystemLookupIp(ip.Domain(), true, true);
    if (!ips) co_return ips.error();
    if (ips->empty()) co_return EmptyResponse();
    ip = ips->front();
  }
  asio::ip::udp::endpoint ep(asio::ip::make_address(ip.IPText()), dest.port);
  asio::ip::udp::socket sock(ex);
  asio::error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec) sock.connect(ep, ec);
  if (ec) co_return Error::New(kCaller, "failed to open a UDP socket to " + dest.NetAddr() + ": " + ec.message());
  // The native socket is released from the asio object into a SocketConn, which owns it from here
  // on.
  co_return std::shared_ptr<common::net::Conn>(std::make_shared<common::net::SocketConn>(ex, sock.release(), true));
}

}  // namespace

DialFunc DirectDial() {
  return [](common::net::Destination dest) -> asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> {
    // UDP gets a connected socket of its own, so only the server's datagrams are read; every other
    // network uses the default system dialer.
    if (dest.network == common::net::Network::UDP) return DialConnectedUDP(std::move(dest));
    return transport::internet::DefaultSystemDialer::Instance().Dial(std::nullopt, std::move(dest), nullptr);
  };
}

wire::Message BuildQuery(const std::string& fqdn, uint16_t qtype, const std::optional<Address>& client_ip,
                         size_t padding) {
  wire::Message m;
  m.header.id = RandomID();
  m.header.recursion_desired = true;
  m.questions.push_back({fqdn, qtype, wire::kClassIN});
  // EDNS is added only when a client subnet or padding is asked for. A plain query stays without
  // it, so that ClassicNameServer can retry a truncated reply with EDNS.
  if (client_ip || padding > 0) {
    wire::Edns e;
    e.udp_size = kEdnsPayload;
    e.dnssec_ok = true;
    // The client subnet is sent with a source prefix of 24 bits for IPv4 and 96 for IPv6.
    if (client_ip) e.options.push_back(wire::ClientSubnetOption(*client_ip, client_ip->IsIPv4() ? 24 : 96));
    if (padding > 0) e.options.push_back(wire::PaddingOption(padding));
    m.edns = std::move(e);
  }
  return m;
}

// A reply counts only when it is marked as a response, carries the query's ID and has exactly one
// question whose type, class and name match. Only the header and the question section are parsed.
bool Answers(const wire::Message& query, std::span<const uint8_t> reply) {
  auto m = wire::Parse(reply, wire::ParseDepth::kQuestions);
  if (!m || !m->header.response || m->header.id != query.header.id || m->questions.size() != 1) return false;
  const auto& q = m->questions[0];
  const auto& want = query.questions[0];
  return q.type == want.type && q.klass == want.klass && wire::SameName(q.name, want.name);
}

IPRecord RecordFromReply(std::span<const uint8_t> reply, uint16_t qtype, steady_clock::time_point now) {
  IPRecord rec;
  // The TTL starts at the 300-second cap and can only fall; each readable answer lowers it to that
  // answer's own TTL, taken as at least 1.
  int64_t ttl = kMaxCacheSeconds;
  wire::Reader rd(reply);
  auto h = rd.ReadHeader();
  // A header that cannot be read is recorded as a format error and kept for 1 second.
  if (!h) {
    rec.rcode = wire::rcode::FormErr;
    rec.expire = now + std::chrono::seconds(1);
    return rec;
  }
  rec.rcode = h->rcode;
  std::optional<int64_t> negative;
  if (!rd.SkipQuestions()) {
    // Answers; a record that cannot be read ends the list with what came before it.
    for (uint16_t i = 0; i < h->ancount; ++i) {
      auto r = rd.NextRecord();
      if (!r) break;
      ttl = std::min<int64_t>(ttl, std::max<int64_t>(r->ttl, 1));
      // Only addresses of the asked type are collected, but other answers, such as aliases, still
      // lower the TTL.
      if (r->type == qtype && (qtype == wire::type::A || qtype == wire::type::AAAA)) rec.ips.push_back(r->ip);
    }
    // Authority: the SOA minimum bounds how long an answer without addresses is kept.
    if (rec.ips.empty()) {
      for (uint16_t i = 0; i < h->nscount; ++i) {
        auto r = rd.NextRecord();
        if (!r) break;
        // Each SOA record sets the negative TTL to the smaller of its TTL and its minimum field,
        // and a later SOA replaces an earlier one.
        if (r->type == wire::type::SOA && r->soa) negative = std::min<int64_t>(r->ttl, r->soa->minimum);
      }
    }
  }
  // Without addresses, the TTL is also bounded by the negative TTL, or by 300 seconds when there
  // is no SOA. For example, a CNAME with TTL 600 and an SOA with TTL 900 and minimum 60 give
  // min(300, 600) = 300 first, then min(300, 60) = 60 seconds.
  if (rec.ips.empty()) ttl = std::min<int64_t>(ttl, std::max<int64_t>(negative.value_or(kMaxCacheSeconds), 1));
  rec.expire = now + std::chrono::seconds(ttl);
  return rec;
}

// ---- the cached query ----

struct CachedNameServer::Flight {
  // One query in progress, shared by every caller with the same key. RunFlight writes result
  // before it closes done, so waiters read the result only once it is complete.
  explicit Flight(asio::any_io_executor ex) : done(std::move(ex)) {}
  common::signal::done::Instance done;
  Merged result;
};

CachedNameServer::CachedNameServer(std::string name, const ServerOptions& o)
    : opt_(o),
      cache_(CacheController::Options{std::move(name), o.disable_cache, o.serve_stale, o.serve_expired_ttl, 65536,
                                      std::chrono::seconds(300), o.clock}) {
  // Without a configured dialer, queries are dialled directly through the system.
  if (!opt_.dial) opt_.dial = DirectDial();
}

asio::awaitable<FamilyResult> CachedNameServer::Ask(std::shared_ptr<CachedNameServer> self, std::string fqdn,
                                                    uint16_t qtype, steady_clock::time_point deadline) {
  // Counts every exchange attempted, whether it succeeds or not.
  self->exchanges_.fetch_add(1);
  auto rec = co_await self->Exchange(fqdn, qtype, deadline);
  FamilyResult out;
  if (!rec) {
    out.err = rec.error();
    co_return out;
  }
  auto now = self->cache_.Now();
  // The answer is derived from the record before the record is moved into the cache; a failed
  // exchange is not stored here.
  out = FromRecord(*rec, now);
  self->cache_.Update(fqdn, qtype, std::move(*rec));
  co_return out;
}

asio::awaitable<void> CachedNameServer::RunFlight(std::shared_ptr<CachedNameServer> self, std::shared_ptr<Flight> f,
                                                  std::string key, std::string fqdn, IPOption opt,
                                                  steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  FamilyResult a, aaaa;
  // A family that is not asked keeps RecordNotFound, and Merge receives it along with the family
  // that was asked.
  a.err = aaaa.err = RecordNotFound();
  // A server that refuses the name, such as DoH asked for its own host, fails both families
  // without sending anything.
  if (Error refused = self->Refuse(fqdn)) {
    // Nothing is sent, for either family.
    a.err = aaaa.err = refused;
  } else if (opt.ipv4_enable && opt.ipv6_enable) {
    // Both families are asked at once, and the flight awaits both answers.
    std::tie(a, aaaa) = co_await (Ask(self, fqdn, wire::type::A, deadline) && Ask(self, fqdn, wire::type::AAAA, deadline));
  } else if (opt.ipv4_enable) {
    a = co_await Ask(self, fqdn, wire::type::A, deadline);
  } else {
    aaaa = co_await Ask(self, fqdn, wire::type::AAAA, deadline);
  }
  f->result = Merge(opt, a, aaaa);
  {
    std::lock_guard lock(self->flights_mu_);
    // The key is removed before done is closed, so a caller that arrives after completion starts a
    // new flight instead of joining a finished one.
    self->flights_.erase(key);
  }
  f->done.Close();
}

asio::awaitable<Result<LookupResult>> CachedNameServer::QueryIP(std::string domain, IPOption opt,
                                                                std::chrono::milliseconds timeout) {
  auto self = shared_from_this();
  // Names are made fully qualified, so "example.com" and "example.com." share one cache entry and
  // one flight key.
  if (domain.empty() || domain.back() != '.') domain += '.';
  // Asking for neither family gives an empty response without any query being sent.
  if (!opt.ipv4_enable && !opt.ipv6_enable) co_return EmptyResponse();
  auto ex = co_await asio::this_coro::executor;
  if (!cache_.disabled()) {
    if (auto hit = cache_.Find(domain, opt)) {
      // A live entry is returned as it is, including a cached error.
      if (hit->ttl > 0) {
        if (hit->err) co_return hit->err;
        co_return LookupResult{hit->ips, uint32_t(hit->ttl)};
      }
      // An expired entry is served only when stale serving allows its age and it holds no error;
      // every other case falls through to a fresh query.
      if (cache_.MayServeStale(hit->ttl) && !hit->err) {
        // Served now, refreshed in the background (not tied to this caller).
        std::string key = domain + (opt.ipv4_enable && opt.ipv6_enable ? "46" : opt.ipv4_enable ? "4" : "6");
        std::shared_ptr<Flight> f;
        {
          std::lock_guard lock(flights_mu_);
          // At most one refresh runs per key. The refresh flight is also entered in flights_, so a
          // fresh query for the same key made meanwhile joins it.
          if (!flights_.count(key)) {
            f = std::make_shared<Flight>(ex);
            flights_[key] = f;
          }
        }
        // The refresh runs detached with its own 8-second deadline, and self keeps the server
        // alive until the refresh ends.
        if (f) asio::co_spawn(ex, RunFlight(self, f, key, domain, opt, steady_clock::now() + kStaleRefreshTimeout),
                              asio::detached);
        // Stale addresses are returned with a TTL of 1 second.
        co_return LookupResult{hit->ips, 1};
      }
    }
  }
  std::string key = domain + (opt.ipv4_enable && opt.ipv6_enable ? "46" : opt.ipv4_enable ? "4" : "6");
  std::shared_ptr<Flight> f;
  // Only the caller that creates the flight starts it; every caller, the leader included, waits on
  // done and copies the shared result.
  bool lead = false;
  {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      f = it->second;
    } else {
      f = std::make_shared<Flight>(ex);
      flights_[key] = f;
      lead = true;
    }
  }
  // The flight's deadline comes from the leader's timeout, and callers that join later share it.
  if (lead) asio::co_spawn(ex, RunFlight(self, f, key, domain, opt, steady_clock::now() + timeout), asio::detached);
  co_await f->done.Wait();
  Merged m = f->result;
  if (m.err) co_return m.err;
  int64_t ttl = m.ttl;
  // A merged TTL of zero or less is reported as 1 second.
  if (ttl <= 0) ttl = 1;
  co_return LookupResult{std::move(m.ips), uint32_t(ttl)};
}

// ---- classic DNS over UDP, and DNS over TCP ----

namespace {

// One query over a new stream. The message is framed with a two-byte big-endian length, and the
// reply's own two-byte length says how many bytes to read. The deadline is set once the dial
// succeeds and bounds the write and both reads, and the connection is closed on every path.
asio::awaitable<Result<std::vector<uint8_t>>> TcpRoundTrip(const DialFunc& dial, common::net::Destination dest,
                                                           std::vector<uint8_t> msg, steady_clock::time_point deadline) {
  auto conn = co_await dial(dest);
  if (!conn) co_return Error::New(kCaller, "failed to dial namesever").Base(conn.error());
  auto c = *conn;
  c->SetDeadline(deadline);
  std::vector<uint8_t> framed;
  framed.reserve(2 + msg.size());
  framed.push_back(uint8_t(msg.size() >> 8));
  framed.push_back(uint8_t(msg.size()));
  framed.insert(framed.end(), msg.begin(), msg.end());
  auto w = co_await c->Write(framed);
  if (w.err) {
    (void)c->Close();
    co_return Error::New(kCaller, "failed to send query").Base(w.err);
  }
  uint8_t len[2];
  if (auto st = co_await ReadExactly(*c, len); st) {
    (void)c->Close();
    co_return Error::New(kCaller, "failed to read response length").Base(st);
  }
  // A reply length of 0 gives an empty reply, which the callers' Answers check then rejects.
  std::vector<uint8_t> reply(size_t(len[0] << 8 | len[1]));
  if (auto st = co_await ReadExactly(*c, reply); st) {
    (void)c->Close();
    co_return Error::New(kCaller, "failed to parse response length").Base(st);
  }
  (void)c->Close();
  co_return reply;
}

class ClassicNameServer final : public CachedNameServer {
 public:
  // The cache and server name is "UDP:" followed by the server address, in upper case.
  ClassicNameServer(common::net::Destination dest, const ServerOptions& o)
      : CachedNameServer(Upper("UDP:" + dest.NetAddr()), o), dest_(std::move(dest)) {}
  std::string Name() const override { return CacheName(); }

 private:
  std::string CacheName() const { return const_cast<ClassicNameServer*>(this)->cache().name(); }

  asio::awaitable<Result<IPRecord>> Exchange(std::string fqdn, uint16_t qtype, steady_clock::time_point deadline) override {
    auto conn = co_await opt_.dial(dest_);
    if (!conn) co_return Error::New(kCaller, "failed to dial namesever").Base(conn.error());
    auto c = *conn;
    // This one deadline covers every attempt on the connection: writes, reads, the EDNS retry and
    // any TCP fall-back.
    c->SetDeadline(deadline);
    // No padding is added over UDP, so EDNS is present only when a client subnet is configured.
    wire::Message q = BuildQuery(fqdn, qtype, opt_.client_ip, 0);
    // Room for the largest datagram, from the buffer pool: neither allocated nor cleared per
    // exchange.
    auto reply_buf = common::buf::Buffer::NewWithSize(kMaxReply);
    std::span<uint8_t> reply = reply_buf->tail().first(kMaxReply);
    for (int attempt = 0;; ++attempt) {
      std::vector<uint8_t> msg;
      if (auto st = wire::Pack(q, msg); st) {
        (void)c->Close();
        co_return Error::New(kCaller, "failed to pack dns query").Base(st).AtError();
      }
      if (auto w = co_await c->Write(msg); w.err) {
        (void)c->Close();
        co_return Error::New(kCaller, "failed to send query").Base(w.err);
      }
      // Replies that do not answer this query (another ID, another question) are ignored.
      size_t n = 0;
      // Datagrams that fail Answers are dropped and the read is repeated; a read error, including
      // the deadline passing, ends the exchange.
      for (;;) {
        auto r = co_await c->Read(reply);
        if (r.err) {
          (void)c->Close();
          co_return Error::New(kCaller, CacheName() + " got no answer for " + fqdn).Base(r.err);
        }
        if (Answers(q, reply.first(r.n))) {
          n = r.n;
          break;
        }
      }
      auto head = wire::ParseHeader(reply.first(n));
      // A truncated reply that arrives before the deadline leads to a retry; once the deadline has
      // passed, the truncated reply is used as it is.
      if (head && head->truncated && !Passed(deadline)) {
        // A query without EDNS is first retried on the same socket with a new ID, advertising 1350
        // bytes. A query that already had EDNS (a client subnet was set, or this is the retry)
        // goes straight to TCP.
        if (!q.edns) {
          // Asked again with room for a larger answer, under a new ID.
          q = BuildQuery(fqdn, qtype, opt_.client_ip, 0);
          q.edns = wire::Edns{};
          q.edns->udp_size = kEdnsPayload;
          q.edns->dnssec_ok = true;
          continue;
        }
        // Still too large: over TCP.
        (void)c->Close();
        // TCP uses a new ID and the same dialer, to the same address with the network switched to
        // TCP.
        q.header.id = RandomID();
        std::vector<uint8_t> tcp_msg;
        if (auto st = wire::Pack(q, tcp_msg); st) co_return st;
        auto tcp_dest = dest_;
        tcp_dest.network = common::net::Network::TCP;
        auto got = co_await TcpRoundTrip(opt_.dial, tcp_dest, std::move(tcp_msg), deadline);
        if (!got) co_return got.error();
        if (!Answers(q, *got)) co_return Error::New(kCaller, "reply over TCP does not answer the query");
        co_return RecordFromReply(*got, qtype, cache_.Now());
      }
      (void)c->Close();
      // The socket is closed before the reply is parsed, since RecordFromReply reads from the
      // pooled buffer, not from the socket.
      co_return RecordFromReply(reply.first(n), qtype, cache_.Now());
    }
  }

  common::net::Destination dest_;
};

class TCPNameServer final : public CachedNameServer {
 public:
  // Named "TCPL//" or "TCP//" followed by the address, chosen by the local flag.
  TCPNameServer(common::net::Destination dest, bool local, const ServerOptions& o)
      : CachedNameServer(std::string(local ? "TCPL//" : "TCP//") + dest.NetAddr(), o), dest_(std::move(dest)) {}
  std::string Name() const override { return const_cast<TCPNameServer*>(this)->cache().name(); }

 private:
  asio::awaitable<Result<IPRecord>> Exchange(std::string fqdn, uint16_t qtype, steady_clock::time_point deadline) override {
    // One round trip per exchange; a stream needs no truncation handling.
    wire::Message q = BuildQuery(fqdn, qtype, opt_.client_ip, 0);
    std::vector<uint8_t> msg;
    if (auto st = wire::Pack(q, msg); st) co_return Error::New(kCaller, "failed to pack dns query").Base(st);
    auto got = co_await TcpRoundTrip(opt_.dial, dest_, std::move(msg), deadline);
    if (!got) co_return got.error();
    if (!Answers(q, *got)) co_return Error::New(kCaller, "failed to parse DNS over TCP response");
    co_return RecordFromReply(*got, qtype, cache_.Now());
  }

  common::net::Destination dest_;
};

// ---- DNS over HTTPS ----

class DoHNameServer final : public CachedNameServer {
 public:
  DoHNameServer(ServerAddress a, const ServerOptions& o, std::shared_ptr<transport::internet::doh::Client> client)
      : CachedNameServer(std::string(a.local ? "DOHL//" : "DOH//") + a.authority, o),
        addr_(std::move(a)),
        client_(std::move(client)) {}
  std::string Name() const override { return const_cast<DoHNameServer*>(this)->cache().name(); }

 private:
  // Asking this server for its own host name fails before anything is sent, for both families.
  Error Refuse(const std::string& fqdn) const override {
    if (wire::SameName(fqdn, addr_.host)) return Error::New(kCaller, "tries to resolve itself!").AtError();
    return {};
  }

  asio::awaitable<Result<IPRecord>> Exchange(std::string fqdn, uint16_t qtype, steady_clock::time_point deadline) override {
    wire::Message q = BuildQuery(fqdn, qtype, opt_.client_ip, size_t(common::crypto::RandBetween(100, 301)));
    // The ID is fixed at 0, so Answers requires the reply to carry ID 0 as well.
    q.header.id = 0;
    std::vector<uint8_t> msg;
    if (auto st = wire::Pack(q, msg); st)
      co_return Error::New(kCaller, "failed to pack dns query for " + fqdn).Base(st);
    auto got = co_await client_->Post(std::move(msg), deadline);
    // A response status other than HTTP 200 becomes an error, which is then wrapped with the
    // domain.
    if (got && got->status != 200) got = Error::New(kCaller, "DOH server returned code " + std::to_string(got->status));
    if (!got) co_return Error::New(kCaller, "failed to retrieve response for " + fqdn).Base(got.error());
    if (!Answers(q, got->body)) co_return Error::New(kCaller, "failed to handle DOH response for " + fqdn);
    co_return RecordFromReply(got->body, qtype, cache_.Now());
  }

  ServerAddress addr_;
  std::shared_ptr<transport::internet::doh::Client> client_;
};

}  // namespace

// ---- addresses and the factory ----

Result<ServerAddress> ParseServerAddress(std::string_view text, uint16_t port) {
  ServerAddress a;
  std::string lower = Lower(text);
  // The keywords "localhost" and "fakedns" match in any case; everything else is parsed from the
  // original text.
  if (lower == "localhost") {
    a.kind = ServerAddress::kLocalhost;
    return a;
  }
  if (lower == "fakedns") {
    a.kind = ServerAddress::kFakeDNS;
    return a;
  }
  auto ip = common::net::ParseAddress(text);
  size_t sep = text.find("://");
  // An IP address, or any text without "://", is a classic UDP server, with port 53 by default. A
  // host name stays a domain address and is resolved when it is dialled.
  if (ip.IsIP() || sep == std::string_view::npos) {
    a.kind = ServerAddress::kUDP;
    a.dest = common::net::UDPDestination(ip, port ? port : 53);
    return a;
  }
  auto url = transport::internet::doh::SplitUrl(text);
  if (!url) return url.error();
  std::string scheme = url->scheme;
  a.path = url->path;
  a.host = url->host;
  a.authority = url->authority;
  a.url = std::string(text);
  uint16_t url_port = url->port;
  // "+local" is stripped from the scheme only when something comes before it, so "tcp+local" gives
  // the base "tcp" with local set.
  a.local = scheme.size() > 6 && scheme.ends_with("+local");
  std::string base = a.local ? scheme.substr(0, scheme.size() - 6) : scheme;
  uint16_t default_port = 53;
  // Both https and h2c are DNS over HTTPS, on port 443 by default, and only https uses TLS.
  if (base == "https" || base == "h2c") {
    a.kind = ServerAddress::kDoH;
    a.tls = base == "https";
    default_port = 443;
  } else if (base == "quic" && a.local) {
    a.kind = ServerAddress::kQUIC;
    default_port = 853;
  } else if (base == "tcp") {
    a.kind = ServerAddress::kTCP;
  } else {
    // Anything else is a host name for classic UDP.
    a = ServerAddress{};
    a.kind = ServerAddress::kUDP;
    // The whole text, scheme included, becomes the UDP server's address.
    a.dest = common::net::UDPDestination(common::net::ParseAddress(text), port ? port : 53);
    return a;
  }
  uint16_t p = url_port ? url_port : (port ? port : default_port);
  a.dest = common::net::TCPDestination(common::net::ParseAddress(a.host), p);
  // A QUIC server is marked UDP; every other URL server is reached over TCP.
  if (a.kind == ServerAddress::kQUIC) a.dest.network = common::net::Network::UDP;
  return a;
}

Result<std::shared_ptr<NameServer>> NewServer(std::string_view address, uint16_t port, ServerOptions opt) {
  auto a = ParseServerAddress(address, port);
  if (!a) return a.error();
  switch (a->kind) {
    case ServerAddress::kLocalhost:
      return std::shared_ptr<NameServer>(std::make_shared<LocalNameServer>());
    case ServerAddress::kUDP:
      return std::shared_ptr<NameServer>(std::make_shared<ClassicNameServer>(a->dest, opt));
    case ServerAddress::kTCP:
      return std::shared_ptr<NameServer>(std::make_shared<TCPNameServer>(a->dest, a->local, opt));
    // DNS over HTTPS gets its own client, built from the parsed URL with the configured dialer or,
    // without one, the direct dialer.
    case ServerAddress::kDoH: {
      transport::internet::doh::Url url;
      url.host = a->host;
      url.port = a->dest.port;
      url.authority = a->authority;
      url.path = a->path;
      auto settings = transport::internet::doh::SettingsFor(a->tls, url, opt.dial ? opt.dial : DirectDial());
      if (!settings) return settings.error();
      auto client = transport::internet::doh::Client::New(std::move(*settings));
      return std::shared_ptr<NameServer>(std::make_shared<DoHNameServer>(*a, opt, std::move(client)));
    }
    case ServerAddress::kQUIC:
      // QUIC addresses parse but cannot be served.
      return Error::New(kCaller, "DNS over QUIC (" + a->url + "): not supported by this build");
    case ServerAddress::kFakeDNS:
      // fakedns answers only when the options carry a fake DNS server.
      if (opt.fake_dns) return opt.fake_dns;
      return Error::New(kCaller, "fakedns: not supported by this build");
  }
  // Reached only for a kind the switch does not name.
  return Error::New(kCaller, "No available name server could be created from " + std::string(address)).AtWarning();
}

asio::awaitable<Result<LookupResult>> LocalNameServer::QueryIP(std::string domain, IPOption opt,
                                                               std::chrono::milliseconds timeout) {
  // The system resolver is given the name without its trailing dot.
  if (!domain.empty() && domain.back() == '.') domain.pop_back();
  // Both families are always asked, then filtered by opt; the answer's TTL is fixed at 300
  // seconds.
  auto ips = co_await common::net::SystemLookupIp(std::move(domain), true, true, timeout);
  if (!ips) co_return ips.error();
  LookupResult out;
  out.ttl = 300;
  for (auto& ip : *ips)
    if ((ip.IsIPv4() && opt.ipv4_enable) || (ip.IsIPv6() && opt.ipv6_enable)) out.ips.push_back(std::move(ip));
  // When filtering leaves no address, the result is an empty response.
  if (out.ips.empty()) co_return EmptyResponse();
  co_return out;
}

}  // namespace vexlo::app::dns
