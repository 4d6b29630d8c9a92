/*
 * Sends DNS messages as HTTP/2 POST requests over one reused connection. Post clamps the deadline
 * to the request timeout and runs Exchange on the executor of the live connection, falling back to
 * the configured or current executor. Connect reuses live_ when it is usable and on the same
 * executor; otherwise it dials, optionally wraps the connection in TLS, starts HTTP/2 and records
 * the result. RoundTrip sends one request on a new stream and reads the whole answer under a timer
 * that resets the stream at the deadline. Watch, spawned for each new connection when idle limits
 * are set, closes the connection after inactivity or a failed ping and clears live_ through
 * Forget.
 */
#include "transport/internet/doh/client.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/buf/io_errors.h"
#include "common/crypto/rand.h"
#include "common/net/destination.h"
#include "common/net/port.h"
#include "common/protocol/http/header.h"
#include "common/utils/browser.h"
#include "transport/internet/tls/tls.h"

namespace vexlo::transport::internet::doh {

namespace h2 = common::net::http2;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kPkg = "transport/internet/doh";
// The cap on the answer body is the largest size a 16-bit DNS message length allows.
constexpr size_t kMaxAnswer = 65535;
constexpr size_t kReadStep = 4096;
constexpr uint16_t kDefaultPort = 443;

// Resets the stream when the timer fires (not when it is cancelled).
asio::awaitable<void> ResetWhenDue(std::shared_ptr<asio::steady_timer> timer, std::weak_ptr<h2::Stream> stream,
                                   std::shared_ptr<bool> fired) {
  asio::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A cancelled timer (the round trip has ended) leaves fired false and the stream untouched.
  if (ec) co_return;
  *fired = true;
  // The stream is held weakly, so this task does not keep a finished stream alive.
  if (auto s = stream.lock()) s->Reset();
}

}  // namespace

Result<Url> SplitUrl(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Error::New(kPkg, "missing scheme in " + std::string(text));
  Url u;
  u.scheme = common::protocol::http::ToLowerASCII(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // host, [v6], host:port, [v6]:port
  std::string_view host = hostport;
  bool missing_port = false;
  // Only a missing port is tolerated. "h:853/q" gives port 853, while "[::1]/q" has no port and
  // keeps its brackets until they are stripped below.
  auto split = common::net::SplitHostPort(hostport, &missing_port);
  if (split) {
    auto port = common::net::PortFromString(split->port);
    if (!port) return Error::New(kPkg, "invalid port in " + std::string(text));
    host = split->host;
    u.port = *port;
  } else if (!missing_port) {
    return split.error();
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return Error::New(kPkg, "missing host in " + std::string(text));
  u.host = std::string(host);
  // authority keeps the host as written, brackets and port included, for the request's :authority.
  u.authority = std::string(hostport);
  return u;
}

Result<ClientSettings> SettingsFor(bool tls, const Url& url, DialFunc dial) {
  ClientSettings s;
  s.tls = tls;
  s.authority = url.authority;
  s.path = url.path;
  // A zero port dials 443.
  s.dest = common::net::TCPDestination(common::net::ParseAddress(url.host), url.port ? url.port : kDefaultPort);
  s.dial = std::move(dial);
  if (tls) {
    // A profile sends its own protocols ("h2" first); the default settings verify against
    // the system's roots.
    tls::Config tc;
    tc.server_name = url.host;
    tc.fingerprint = "chrome";
    auto built = tls::BuildClientOptions(tc, s.dest);
    if (!built) return built.error();
    s.tls_options = std::move(*built);
  }
  return s;
}

h2::Request PostRequest(const ClientSettings& s, size_t body_size) {
  h2::Request req;
  req.method = "POST";
  req.scheme = s.tls ? "https" : "http";
  req.authority = s.authority;
  req.path = s.path;
  req.has_body = true;
  common::utils::HeaderMap headers{{"Accept", "application/dns-message"}, {"Content-Type", "application/dns-message"}};
  common::utils::TryDefaultHeadersWith(headers, "fetch");
  // The padding length is a random draw between 100 and 1000, so request sizes vary.
  headers.set("X-Padding", common::utils::H2Base62Pad(size_t(common::crypto::RandBetween(100, 1000))));
  headers.set("Content-Length", std::to_string(body_size));
  req.headers.reserve(headers.size());
  // HTTP/2 requires lower-case header names, so every name is lowered.
  for (const auto& [name, value] : headers) req.headers.push_back({common::protocol::http::ToLowerASCII(name), value});
  return req;
}

struct Client::Live {
  asio::any_io_executor ex;
  std::shared_ptr<h2::Connection> conn;
  // Touched on `ex` only.
  steady_clock::time_point last_used, last_read;
};

std::shared_ptr<Client> Client::New(ClientSettings s) { return std::shared_ptr<Client>(new Client(std::move(s))); }

Client::~Client() = default;

void Client::Forget(const std::shared_ptr<Live>& live) {
  std::lock_guard lock(mu_);
  // live_ is cleared only if it still is this connection, so a newer connection stored meanwhile
  // is kept.
  if (live_ == live) live_.reset();
}

asio::awaitable<Result<Reply>> Client::Post(std::vector<uint8_t> msg, steady_clock::time_point deadline) {
  auto self = shared_from_this();
  if (s_.request_timeout.count() > 0)
    deadline = std::min(deadline, steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(s_.request_timeout));
  auto ex = co_await asio::this_coro::executor;
  // The live connection's executor wins over the configured one, which wins over the caller's;
  // Exchange then touches a connection only on its own executor.
  asio::any_io_executor target = s_.executor ? s_.executor : ex;
  {
    std::lock_guard lock(mu_);
    if (live_) target = live_->ex;
  }
  Outcome o = co_await asio::co_spawn(target, Exchange(self, std::move(msg), deadline), asio::use_awaitable);
  if (o.err) co_return o.err;
  co_return std::move(o.reply);
}

asio::awaitable<Client::Outcome> Client::Exchange(std::shared_ptr<Client> self, std::vector<uint8_t> msg,
                                                  steady_clock::time_point deadline) {
  Outcome o;
  auto live = co_await Connect(self, deadline);
  if (!live) {
    o.err = live.error();
    co_return o;
  }
  auto r = co_await RoundTrip(self, *live, std::move(msg), deadline);
  if (r)
    o.reply = std::move(*r);
  else
    o.err = r.error();
  co_return o;
}

asio::awaitable<Result<std::shared_ptr<Client::Live>>> Client::Connect(std::shared_ptr<Client> self,
                                                                       steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(self->mu_);
    // Only a usable connection on this same executor is reused.
    if (self->live_ && self->live_->ex == ex && self->live_->conn->Usable()) co_return self->live_;
  }
  const ClientSettings& s = self->s_;
  auto dialed = co_await s.dial(s.dest);
  if (!dialed) co_return Error::New(kPkg, "failed to dial " + s.authority).Base(dialed.error());
  std::shared_ptr<common::net::Conn> raw = *dialed;
  if (s.tls) {
    auto t = tls::Conn::Client(raw, *s.tls_options);
    // The deadline bounds only the TLS handshake and is cleared after it.
    t->SetDeadline(deadline);
    if (Status st = co_await t->Handshake(); st) {
      (void)t->Close();
      co_return Error::New(kPkg, "TLS handshake with " + s.authority + " failed").Base(st);
    }
    t->SetDeadline({});
    raw = t;
  }
  auto started = h2::Connection::Start(ex, raw);
  if (!started) {
    (void)raw->Close();
    co_return started.error();
  }
  auto live = std::make_shared<Live>();
  live->ex = ex;
  live->conn = *started;
  live->last_used = live->last_read = steady_clock::now();
  self->dials_.fetch_add(1);
  {
    std::lock_guard lock(self->mu_);
    // A usable connection stored meanwhile by another Connect is kept, and this one serves only
    // the current request.
    if (!self->live_ || self->live_->ex != ex || !self->live_->conn->Usable()) self->live_ = live;
  }
  if (s.idle_timeout.count() > 0 || s.read_idle_timeout.count() > 0)
    asio::co_spawn(ex, Watch(self, live), asio::detached);
  co_return live;
}

asio::awaitable<Result<Reply>> Client::RoundTrip(std::shared_ptr<Client> self, std::shared_ptr<Live> live,
                                                 std::vector<uint8_t> msg, steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // A deadline already past fails before any stream is opened.
  if (steady_clock::now() >= deadline) co_return common::buf::DeadlineExceeded();
  live->last_used = steady_clock::now();
  auto opened = live->conn->Open(PostRequest(self->s_, msg.size()));
  if (!opened) co_return opened.error();
  std::shared_ptr<h2::Stream> stream = *opened;
  // The deadline resets the stream, which ends whatever waits on it.
  auto fired = std::make_shared<bool>(false);
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  asio::co_spawn(ex, ResetWhenDue(timer, stream, fired), asio::detached);
  // The timer is cancelled on every exit, error returns included, so ResetWhenDue ends without
  // touching the stream.
  struct CancelOnExit {
    std::shared_ptr<asio::steady_timer> t;
    ~CancelOnExit() { t->cancel(); }
  } cancel_on_exit{timer};

  auto w = co_await stream->Write(msg);
  // Once the timer has fired, errors are reported as deadline exceeded, since the reset caused
  // them.
  if (w.err) co_return *fired ? common::buf::DeadlineExceeded() : w.err;
  (void)stream->CloseWrite();
  auto head = co_await stream->ReadResponse();
  if (!head) co_return *fired ? common::buf::DeadlineExceeded() : head.error();
  Reply reply;
  reply.status = head->status;
  // The body is read whatever the status (so the stream ends cleanly).
  for (;;) {
    size_t have = reply.body.size();
    // The size is checked before each read, so after 16 full reads the body holds 65536 bytes and
    // the answer is refused.
    if (have > kMaxAnswer) co_return Error::New(kPkg, "answer of " + self->s_.authority + " too large");
    reply.body.resize(have + kReadStep);
    auto r = co_await stream->Read(std::span<uint8_t>(reply.body).subspan(have));
    reply.body.resize(have + r.n);
    if (r.err) {
      if (common::buf::IsEof(r.err)) break;
      co_return *fired ? common::buf::DeadlineExceeded() : r.err;
    }
  }
  // A last read can still pass the cap, for example 65532 bytes held plus 4096 read before end of
  // stream, so the size is checked again here.
  if (reply.body.size() > kMaxAnswer) co_return Error::New(kPkg, "answer of " + self->s_.authority + " too large");
  // A complete answer counts as both use and read activity for Watch.
  live->last_used = live->last_read = steady_clock::now();
  co_return reply;
}

asio::awaitable<void> Client::Watch(std::weak_ptr<Client> weak, std::weak_ptr<Live> weak_live) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      auto self = weak.lock();
      auto live = weak_live.lock();
      if (!self || !live || !live->conn->Usable()) co_return;
      // The watcher sleeps until the earlier limit. With last_used 10 s ago under a 30 s idle
      // limit and last_read 25 s ago under a 30 s read limit, it wakes in 5 s.
      auto next = steady_clock::time_point::max();
      auto idle = std::chrono::duration_cast<steady_clock::duration>(self->s_.idle_timeout);
      auto read_idle = std::chrono::duration_cast<steady_clock::duration>(self->s_.read_idle_timeout);
      if (idle.count() > 0) next = std::min(next, live->last_used + idle);
      if (read_idle.count() > 0) next = std::min(next, live->last_read + read_idle);
      timer.expires_at(next);
    }
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    auto live = weak_live.lock();
    if (!self || !live || !live->conn->Usable()) co_return;
    auto now = steady_clock::now();
    // The idle close happens only when no stream is open.
    if (self->s_.idle_timeout.count() > 0 && live->conn->ActiveStreams() == 0 && now - live->last_used >= self->s_.idle_timeout) {
      // Forget runs before the close, so no new request picks up a closing connection.
      self->Forget(live);
      co_await live->conn->Close();
      co_return;
    }
    if (self->s_.read_idle_timeout.count() > 0 && now - live->last_read >= self->s_.read_idle_timeout) {
      // A read-idle connection is pinged: a failed ping closes it, and a successful one counts as
      // a read.
      auto rtt = co_await live->conn->Ping(self->s_.ping_timeout);
      if (!rtt) {
        self->Forget(live);
        co_await live->conn->Close();
        co_return;
      }
      live->last_read = steady_clock::now();
    }
  }
}

}  // namespace vexlo::transport::internet::doh
