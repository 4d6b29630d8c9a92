/*
 * Posts routing events as JSON over HTTP/1.1 to a loopback TCP or UNIX-socket listener. New parses
 * and checks the target and headers once. Fire applies per-user deduplication and the in-flight
 * bound under mu_, then Event builds the body and post spawns PostTask on an io pool executor.
 * PostTask races send against a kTimeout timer, logs the outcome and calls DoneOne, which lowers
 * in_flight_ and wakes Close. Close sets closed_ so later Fire calls return at once, then waits
 * for in_flight_ to reach zero.
 */
#include "app/router/webhook.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/errors/logging.h"
#include "common/json/json.h"
#include "common/net/address.h"
#include "common/task/io_pool.h"

namespace vexlo::app::router {

namespace {

constexpr std::string_view kPackage = "app/router";
// Reading stops once the response has reached this size. The check runs before each read, so the
// buffer can pass it by up to one 4096-byte read.
constexpr size_t kMaxResponse = 64 * 1024;

// Rejects control bytes, CR and LF among them, so a path or header copied into the request cannot
// begin a new header line.
bool SafeHeaderText(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

std::string JoinHostPort(const std::string& host, common::net::Port port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

common::json::Value TextOrNull(const std::string& s) {
  // Empty text becomes JSON null, so the listener sees a missing field rather than an empty
  // string.
  return s.empty() ? common::json::Value::null() : common::json::Value::string(s);
}

// Completions return their error code in a tuple instead of throwing, so each step can turn a
// failure into a Result.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The response's first bytes, or the failure.
template <class Socket>
asio::awaitable<Result<std::string>> PostAndRead(Socket& socket, const std::string& request) {
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  (void)written;
  if (wec) co_return Error::New(kPackage, wec.message());
  std::string response;
  char buf[4096];
  // Reads until the peer closes or fails, since the request carries Connection: close. Bytes that
  // arrive together with the error are kept, and end of stream is not a failure: whatever arrived
  // is returned for PostTask to judge.
  while (response.size() < kMaxResponse) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    response.append(buf, n);
    if (ec) break;
  }
  co_return response;
}

asio::awaitable<Result<std::string>> send(WebhookNotifier::Target target, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  if (target.unix_socket) {
    asio::local::stream_protocol::socket socket(ex);
    std::string path = target.socket_path;
    // A leading '@' marks an abstract socket, whose address starts with a NUL byte instead.
    if (path.starts_with('@')) path[0] = '\0';
    auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), kTuple);
    if (ec) co_return Error::New(kPackage, ec.message());
    co_return co_await PostAndRead(socket, request);
  }
  asio::ip::tcp::socket socket(ex);
  // host is IP text that ParseTarget has already normalised, so no name lookup happens here.
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(target.host), target.port);
  auto [ec] = co_await socket.async_connect(endpoint, kTuple);
  if (ec) co_return Error::New(kPackage, ec.message());
  co_return co_await PostAndRead(socket, request);
}

asio::awaitable<void> PostTask(std::shared_ptr<WebhookNotifier> self, WebhookNotifier::Target target,
                                std::string request) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, WebhookNotifier::kTimeout);
  // The || operator finishes with whichever operation completes first and cancels the other. Index
  // 0 holds send's Result, and index 1 means the timer fired.
  auto result = co_await (send(target, std::move(request)) || timer.async_wait(kTuple));
  if (result.index() == 1) {
    common::errors::LogInfo({}, kPackage, "webhook: POST failed: timed out");
  } else if (const auto& response = std::get<0>(result); !response.ok()) {
    common::errors::LogInfo({}, kPackage, "webhook: POST failed: ", response.error().String());
  } else {
    int status = 0;
    // Takes the three digits after "HTTP/1.x ": "HTTP/1.1 404 Not Found" gives substr(9, 3) =
    // "404" and a status of 404. Shorter or non-HTTP replies, and non-digits, leave 0.
    if (response->size() >= 12 && response->starts_with("HTTP/1.")) status = std::atoi(response->substr(9, 3).c_str());
    if (status == 0)
      common::errors::LogInfo({}, kPackage, "webhook: POST failed: no HTTP answer");
    else if (status >= 400)
      common::errors::LogWarning({}, kPackage, "webhook: POST returned status ", status);
  }
  // Reached on every path, so each ++in_flight_ in Fire is matched. self keeps the notifier alive
  // until this call.
  self->DoneOne();
}

}  // namespace

Result<WebhookNotifier::Target> WebhookNotifier::ParseTarget(const std::string& url) {
  auto refuse = [&] { return Error::New(kPackage, "webhook target must be a loopback address or a UNIX socket: " + url); };
  Target t;
  // UNIX forms split at the first ":/": "/run/hook.sock:/events" gives socket path
  // "/run/hook.sock" and HTTP path "/events", while a bare "@name" keeps "/". Socket paths must be
  // 2 to 107 bytes long.
  if (url.starts_with('/') || url.starts_with('@')) {
    t.unix_socket = true;
    size_t sep = url.find(":/");
    t.socket_path = sep == std::string::npos ? url : url.substr(0, sep);
    t.path = sep == std::string::npos ? "/" : url.substr(sep + 1);
    if (t.socket_path.size() < 2 || t.socket_path.size() > 107) return refuse();
    return t;
  }
  if (!url.starts_with("http://")) return refuse();
  std::string rest = url.substr(7);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = authority, port_text;
  // "[::1]" alone keeps port 80, and "[::1]:9000" sets 9000. Anything else after ']' is refused.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string::npos) return refuse();
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return refuse();
      port_text = authority.substr(close + 2);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (!port_text.empty()) {
    auto port = common::net::PortFromString(port_text);
    // Port 0 is refused, and an absent port keeps the default of 80.
    if (!port || *port == 0) return refuse();
    t.port = *port;
  }
  // localhost is the only name accepted. Any other host must be IP text for a loopback address,
  // and to_string stores it in canonical form.
  if (host == "localhost") host = "127.0.0.1";
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec || !addr.is_loopback()) return refuse();
  t.host = addr.to_string();
  return t;
}

Result<std::shared_ptr<WebhookNotifier>> WebhookNotifier::New(const WebhookConfig& config) {
  auto target = ParseTarget(config.url);
  if (!target) return target.error();
  // These checks matter because post copies the path and headers verbatim. Header keys may not be
  // empty or contain ':'.
  if (!SafeHeaderText(target->path)) return Error::New(kPackage, "invalid webhook path");
  for (const auto& [k, v] : config.headers)
    if (k.empty() || !SafeHeaderText(k) || k.find(':') != std::string::npos || !SafeHeaderText(v))
      return Error::New(kPackage, "invalid webhook header: " + k);
  // The constructor is private, so every notifier is owned by a shared_ptr, which shared_from_this
  // in post requires.
  auto n = std::shared_ptr<WebhookNotifier>(new WebhookNotifier);
  n->target_ = *target;
  n->url_ = config.url;
  n->deduplication_ = config.deduplication;
  n->headers_ = config.headers;
  return n;
}

WebhookNotifier::~WebhookNotifier() = default;

std::string WebhookNotifier::Event(const features::routing::Context& ctx, const std::string& outbound_tag, int64_t now) {
  using common::json::Value;
  auto event = Value::object();
  event.set("email", TextOrNull(ctx.GetUser()));
  auto level = ctx.GetUserLevel();
  event.set("level", level ? Value::integer(*level) : Value::null());
  event.set("protocol", TextOrNull(ctx.GetProtocol()));
  auto network = ctx.GetNetwork();
  event.set("network", Value::string(network == common::net::Network::TCP   ? "tcp"
                                     : network == common::net::Network::UDP ? "udp"
                                     : network == common::net::Network::UNIX ? "unix"
                                                                             : "unknown"));
  auto src = ctx.GetSourceIPs();
  event.set("source", src.empty() ? Value::null() : Value::string(JoinHostPort(src.front().IPText(), ctx.GetSourcePort())));
  std::string domain(ctx.GetTargetDomain());
  auto dst = ctx.GetTargetIPs();
  // The domain is preferred over resolved IPs. Only the first IP of each list is reported.
  if (!domain.empty())
    event.set("destination", Value::string(JoinHostPort(domain, ctx.GetTargetPort())));
  else if (!dst.empty())
    event.set("destination", Value::string(JoinHostPort(dst.front().IPText(), ctx.GetTargetPort())));
  else
    event.set("destination", Value::null());
  event.set("originalTarget", TextOrNull(ctx.GetOriginalTarget()));
  event.set("routeTarget", TextOrNull(ctx.GetRouteTarget()));
  event.set("inboundTag", TextOrNull(ctx.GetInboundTag()));
  event.set("inboundName", TextOrNull(ctx.GetInboundName()));
  auto local = ctx.GetLocalIPs();
  event.set("inboundLocal",
            local.empty() ? Value::null() : Value::string(JoinHostPort(local.front().IPText(), ctx.GetLocalPort())));
  event.set("outboundTag", TextOrNull(outbound_tag));
  // ts is wall-clock Unix seconds from Fire, separate from the steady clock used for
  // deduplication.
  event.set("ts", Value::integer(now));
  return common::json::to_string(event);
}

void WebhookNotifier::Fire(const features::routing::Context& ctx, const std::string& outbound_tag) {
  auto now = std::chrono::steady_clock::now();
  std::string email = ctx.GetUser();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // With deduplication_ = 60, a user's event at 0 s is recorded and one at 30 s is dropped. At
    // 61 s the sweep erases the entry, so the event goes out and is recorded anew. Events without
    // a user are never deduplicated, and new users past 4096 entries are posted unrecorded.
    if (deduplication_ > 0 && !email.empty()) {
      // Stale entries go as new events arrive; the map never holds more than the recent users.
      for (auto it = last_.begin(); it != last_.end();)
        it = now - it->second >= std::chrono::seconds(deduplication_) ? last_.erase(it) : std::next(it);
      if (last_.contains(email)) return;
      if (last_.size() < 4096) last_[email] = now;
    }
    // in_flight_ is raised under the lock before the post is spawned, so at most kMaxInFlight
    // tasks exist at once.
    if (in_flight_ >= kMaxInFlight) {
      common::errors::LogWarning({}, kPackage, "webhook: ", kMaxInFlight, " posts under way, event dropped");
      return;
    }
    ++in_flight_;
  }
  auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Event and post run outside the lock. The slot taken above is given back by DoneOne.
  post(Event(ctx, outbound_tag, unix_now.count()));
}

void WebhookNotifier::post(std::string body) {
  // Content-Length is the body's byte count, and Connection: close lets PostAndRead treat end of
  // stream as the end of the reply.
  std::string request = "POST " + target_.path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
  for (const auto& [k, v] : headers_) request += k + ": " + v + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  auto self = shared_from_this();
  // The task runs detached on the next io pool executor, carrying self and a copy of target_.
  asio::co_spawn(common::task::IoPool::Default().Next(), PostTask(self, target_, std::move(request)), asio::detached);
}

void WebhookNotifier::DoneOne() {
  std::lock_guard lock(mu_);
  --in_flight_;
  // Close's predicate rechecks in_flight_ == 0 after each wake-up.
  idle_.notify_all();
}

void WebhookNotifier::Close() {
  std::unique_lock lock(mu_);
  // closed_ is set under the lock first, so no new post starts while Close waits. The wait gives
  // up after kTimeout plus one second even if posts remain.
  closed_ = true;
  // Not on an io thread: a post may need this very thread to finish.
  if (!common::task::IoPool::OnIoThread())
    idle_.wait_for(lock, kTimeout + std::chrono::seconds(1), [this] { return in_flight_ == 0; });
}

}  // namespace vexlo::app::router
