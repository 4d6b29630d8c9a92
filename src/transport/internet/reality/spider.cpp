/*
 * Browses a site over HTTP/2 on a TLS connection that is already established. RunSpider makes one
 * first request, then starts a random number of Crawl coroutines that share one Visit. Each
 * crawler fetches a random number of pages, and the last one to finish cancels the timer that
 * RunSpider waits on. Learned paths live in a process-wide map keyed by server name and guarded by
 * g_crawl_mu. The spider_y pairs give the random ranges for padding length, crawler count, pages
 * per crawler and pause.
 */
#include "transport/internet/reality/spider.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/crypto/rand.h"
#include "common/buf/io_errors.h"
#include "common/net/http2/client.h"
#include "common/utils/browser.h"

namespace vexlo::transport::internet::reality {

namespace {

namespace http2 = common::net::http2;

// The whole visit ends by then, whatever the site does.
constexpr auto kSpiderLifetime = std::chrono::minutes(2);

std::mutex g_crawl_mu;
std::map<std::string, std::vector<std::string>, std::less<>> g_paths;  // under g_crawl_mu

// The path set of `name`, created with `first` as its only entry. Under g_crawl_mu.
std::vector<std::string>* PathsOf(const std::string& name, const std::string& first) {
  auto it = g_paths.find(name);
  if (it != g_paths.end()) return &it->second;
  // Once kMaxSpiderNames names are known, a new name gets no set, and PickPath then falls back to
  // "/".
  if (g_paths.size() >= kMaxSpiderNames) return nullptr;
  return &g_paths.emplace(name, std::vector<std::string>{first}).first->second;
}

std::string PickPath(const std::vector<std::string>* paths) {
  if (!paths || paths->empty()) return "/";
  return (*paths)[static_cast<size_t>(common::crypto::RandBetween(0, static_cast<int64_t>(paths->size())))];
}

struct Visit {
  std::shared_ptr<http2::Connection> h2;
  std::shared_ptr<const Config> config;
  std::string name, local, first_url;
  // Set before the crawlers start; the one that brings it to zero cancels done.
  int running = 0;  // crawlers still at work
  std::unique_ptr<asio::steady_timer> done;
};

// One GET with the browser's navigation headers; reads the body, learns its links and
// returns the next path. Empty on failure.
asio::awaitable<std::optional<std::string>> Fetch(std::shared_ptr<Visit> v, std::string path, std::string* referer) {
  const Config& c = *v->config;
  common::utils::HeaderMap headers;
  common::utils::TryDefaultHeadersWith(headers, "nav");
  // The first request of a visit goes without a Referer.
  if (!referer->empty()) headers.set("Referer", *referer);
  // The cookie padding length is drawn between spider_y[0] and spider_y[1]; a negative draw
  // becomes 0.
  headers.set("Cookie", "padding=" + std::string(static_cast<size_t>(std::max<int64_t>(0, common::crypto::RandBetween(c.spider_y[0], c.spider_y[1]))), '0'));
  http2::Request req;
  req.authority = v->name;
  req.path = path;
  for (const auto& [k, val] : headers) {
    std::string lower = k;
    // HTTP/2 requires lower-case header names.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    req.headers.push_back({std::move(lower), val});
  }
  if (c.show) std::printf("REALITY localAddr: %s\treq.UserAgent(): %s\n", v->local.c_str(), std::string(headers.get("User-Agent").value_or("")).c_str());
  auto stream = v->h2->Open(req);
  if (!stream) co_return std::nullopt;
  auto head = co_await (*stream)->ReadResponse();
  if (!head) co_return std::nullopt;
  std::string body;
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto r = co_await (*stream)->Read(buf);
    if (r.err) {
      if (!common::buf::IsEof(r.err)) co_return std::nullopt;
      break;
    }
    // At most kMaxSpiderBody bytes are kept; at the cap, the stream is reset rather than read to
    // its end.
    size_t take = std::min(r.n, kMaxSpiderBody - body.size());
    body.append(reinterpret_cast<const char*>(buf.data()), take);
    if (body.size() >= kMaxSpiderBody) {
      (*stream)->Reset();
      break;
    }
  }
  *referer = "https://" + v->name + path;
  std::string next;
  size_t known = 0;
  {
    std::lock_guard lock(g_crawl_mu);
    auto* paths = PathsOf(v->name, c.spider_x);
    const std::string prefix = "https://" + v->name;
    for (std::string_view link : FindLinks(body)) {
      if (link.starts_with(prefix)) link.remove_prefix(prefix.size());
      if (!paths || link.find('.') != std::string_view::npos || paths->size() >= kMaxPathsPerName) continue;
      if (std::find(paths->begin(), paths->end(), link) == paths->end()) paths->emplace_back(link);
    }
    // The next path is drawn from the name's whole set, not only from this page's links.
    next = PickPath(paths);
    known = paths ? paths->size() : 0;
  }
  if (c.show) {
    std::printf("REALITY localAddr: %s\treq.Referer(): %s\n", v->local.c_str(), referer->c_str());
    std::printf("REALITY localAddr: %s\tlen(body): %zu\n", v->local.c_str(), body.size());
    std::printf("REALITY localAddr: %s\tlen(paths): %zu\n", v->local.c_str(), known);
  }
  co_return next;
}

asio::awaitable<void> Crawl(std::shared_ptr<Visit> v) {
  const Config& c = *v->config;
  std::string path;
  {
    std::lock_guard lock(g_crawl_mu);
    path = PickPath(PathsOf(v->name, c.spider_x));
  }
  std::string referer = v->first_url;
  // The number of pages this crawler fetches; a failed fetch ends it early.
  int64_t n = common::crypto::RandBetween(c.spider_y[4], c.spider_y[5]);
  for (int64_t i = 0; i < n; ++i) {
    auto next = co_await Fetch(v, path, &referer);
    if (!next) break;
    path = std::move(*next);
    int64_t pause = common::crypto::RandBetween(c.spider_y[6], c.spider_y[7]);
    if (pause > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(pause));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  // The last crawler to finish wakes RunSpider.
  if (--v->running == 0) v->done->cancel();
}

}  // namespace

// The returned views point into `body`, so they are valid only while it lives. For `href="/a"
// href="x"`, the result is ["/a"]. A newline before the closing quote drops that match.
std::vector<std::string_view> FindLinks(std::string_view body) {
  static constexpr std::string_view kHref = "href=\"";
  std::vector<std::string_view> out;
  size_t at = 0;
  while ((at = body.find(kHref, at)) != std::string_view::npos) {
    size_t start = at + kHref.size();
    if (start < body.size() && (body[start] == '/' || body[start] == 'h')) {
      size_t end = body.find_first_of("\"\n", start + 1);
      if (end != std::string_view::npos && body[end] == '"') {
        out.push_back(body.substr(start, end - start));
        at = end + 1;
        continue;
      }
    }
    at += 1;
  }
  return out;
}

std::vector<std::string> KnownPaths(std::string_view server_name) {
  std::lock_guard lock(g_crawl_mu);
  auto it = g_paths.find(server_name);
  // Returns a copy taken under the lock, so callers hold no reference into the map.
  return it == g_paths.end() ? std::vector<std::string>{} : it->second;
}

asio::awaitable<void> RunSpider(std::shared_ptr<tls::Conn> conn, std::shared_ptr<const Config> config, std::string server_name,
                                std::string local) {
  auto ex = co_await asio::this_coro::executor;
  // One deadline bounds the whole visit, so a stalled site cannot hold the connection past
  // kSpiderLifetime.
  conn->SetDeadline(std::chrono::steady_clock::now() + kSpiderLifetime);
  if (config->show) std::printf("REALITY localAddr: %s\tDialTLSContext\n", local.c_str());
  auto h2 = http2::Connection::Start(ex, conn);
  if (!h2) {
    (void)conn->Close();
    co_return;
  }
  auto v = std::make_shared<Visit>();
  v->h2 = *h2;
  v->config = config;
  v->name = std::move(server_name);
  v->local = std::move(local);
  std::string path;
  {
    std::lock_guard lock(g_crawl_mu);
    path = PickPath(PathsOf(v->name, config->spider_x));
  }
  v->first_url = "https://" + v->name + path;
  std::string referer;
  co_await Fetch(v, path, &referer);
  // With zero or fewer crawlers, the visit ends right after the first request.
  int64_t crawlers = common::crypto::RandBetween(config->spider_y[2], config->spider_y[3]);
  if (crawlers > 0) {
    // The timer also caps the wait at kSpiderLifetime. redirect_error keeps the cancellation by
    // the last crawler from throwing.
    v->done = std::make_unique<asio::steady_timer>(ex, kSpiderLifetime);
    v->running = static_cast<int>(crawlers);
    for (int64_t i = 0; i < crawlers; ++i) asio::co_spawn(ex, Crawl(v), asio::detached);
    asio::error_code ec;
    co_await v->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_await v->h2->Close();
  (void)conn->Close();
}

}  // namespace vexlo::transport::internet::reality
