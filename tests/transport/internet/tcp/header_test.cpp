// The raw TCP transport's HTTP header camouflage, on both sides, against nginx, curl and
// peers of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/json/json.h"
#include "common/utils/browser.h"
#include "infra/conf/transport_internet.h"
#include "support/engine.h"
#include "support/sockets.h"
#include "support/subprocess.h"
#include "transport/internet/dialer.h"
#include "transport/internet/headers/http/http.h"
#include "transport/internet/tcp_hub.h"

using namespace vexlo;
using namespace vexlo::common::net;
using namespace vexlo::transport::internet;
namespace http = vexlo::transport::internet::headers::http;

namespace {

// The JSON text is held in a shared_ptr because RawJSON keeps it alongside the parsed value. The
// settings pass through the same config builder as a real config file, and value() throws if the
// memory conversion fails.
std::shared_ptr<MemoryStreamConfig> StreamFromJson(const std::string& text) {
  auto doc = std::make_shared<const std::string>(text);
  auto parsed = common::json::parse(*doc);
  infra::conf::RawJSON raw{*parsed.value, doc};
  auto built = infra::conf::BuildStreamSettings(&raw, "");
  EXPECT_TRUE(built) << built.error().String();
  return ToMemoryStreamConfig(built->config.get()).value();
}

// Reinterprets bytes as text without any decoding.
std::string BytesText(std::span<const uint8_t> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// Dials, writes `payload` and reads once (up to `read_size` bytes).
struct Exchange {
  std::string read;
  Error err;
};
// Returns the first error from dial, write or read; on success, read holds whatever a single Read
// returned, which can be less than read_size.
Exchange DialExchange(Port port, std::shared_ptr<MemoryStreamConfig> config, std::string payload, size_t read_size = 4096) {
  return test::RunOnPool([=]() -> asio::awaitable<Exchange> {
    auto conn = co_await Dial(nullptr, TCPDestination(LocalHostIP(), port), config);
    if (!conn) co_return Exchange{"", conn.error()};
    auto w = co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (w.err) co_return Exchange{"", w.err};
    std::vector<uint8_t> buf(read_size);
    auto r = co_await (*conn)->Read(buf);
    (void)(*conn)->Close();
    co_return Exchange{BytesText(std::span(buf.data(), r.n)), r.err};
  });
}

// Everything the peer sends until it closes.
std::string SendAndDrain(Port port, const std::string& out) {
  // Uses a plain socket, outside the transport, and reads until the peer closes or recv fails;
  // "connect failed" is returned instead of a reply.
  int fd = test::ConnectLoopback(port);
  if (fd < 0) return "connect failed";
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return in;
}

// Two request paths: each dial picks one, and the nginx test expects both in the access log.
const char* kCamouflage = R"({"network": "raw", "rawSettings": {"header": {"type": "http", "request": {"path": ["/a", "/b"]}}}})";

}  // namespace

TEST(HttpHeader, ParseRequest) {
  // The path is percent-decoded, "%20" becoming a space, and the value of header "A" is trimmed to
  // "b".
  auto ok = http::ParseRequest("GET /x%20y?q=1 HTTP/1.1\r\nHost: h\r\nA:  b \r\n\r\n");
  ASSERT_TRUE(ok) << ok.error().String();
  EXPECT_EQ(ok->method, "GET");
  EXPECT_EQ(ok->path, "/x y");
  EXPECT_EQ(ok->headers.size(), 2u);
  EXPECT_EQ(ok->headers[1].second, "b");
  // An absolute-form target is reduced to its path.
  EXPECT_EQ(http::ParseRequest("POST http://h.test/abs HTTP/1.0\r\n\r\n")->path, "/abs");
  // In order, these are rejected for a missing target, a bad version, an invalid method character,
  // a bad percent escape, a header line without a colon, and a target that is not absolute.
  for (const char* bad : {"GET\r\n\r\n", "GET / HTTP/x\r\n\r\n", "G@T / HTTP/1.1\r\n\r\n", "GET /%zz HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nno colon\r\n\r\n", "GET relative HTTP/1.1\r\n\r\n"})
    EXPECT_FALSE(http::ParseRequest(bad)) << bad;
}

TEST(HttpHeader, ClientAgainstNginx) {
  test::RegisterEngine();
  ASSERT_TRUE(test::HaveProgram("nginx")) << "nginx missing: run scripts/setup.sh";
  auto dir = test::MakeTempDir();
  ::mkdir((dir + "/www").c_str(), 0755);
  test::WriteFile(dir + "/www/a", "page a\n");
  test::WriteFile(dir + "/www/b", "page b\n");
  const int port = test::FreeTcpPort();
  // The access log joins request line, Host, User-Agent, Sec-CH-UA and Sec-Fetch-Mode with "|", so
  // each header the client sent can be matched by substring.
  test::WriteFile(dir + "/nginx.conf",
                   "worker_processes 1; pid " + dir + "/nginx.pid; error_log " + dir + "/error.log; daemon off;\n"
                   "events {}\nhttp {\n log_format vx '$request|$http_host|$http_user_agent|$http_sec_ch_ua|$http_sec_fetch_mode';\n"
                   " access_log " + dir + "/access.log vx;\n server { listen 127.0.0.1:" + std::to_string(port) +
                   "; root " + dir + "/www; }\n}\n");
  ::chmod(dir.c_str(), 0755);
  // nginx runs in the foreground because the config sets "daemon off", so Child owns the process.
  test::Child nginx({"nginx", "-c", dir + "/nginx.conf"}, {}, dir + "/nginx.out");
  ASSERT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", port); })) << test::ReadFile(dir + "/error.log");

  auto config = StreamFromJson(kCamouflage);
  // Repeated dials give both configured paths a chance to appear in the log.
  for (int i = 0; i < 20; ++i) {
    // The first read skips nginx's response header and returns the page.
    auto x = DialExchange(static_cast<Port>(port), config, "");
    ASSERT_FALSE(x.err) << x.err.String();
    EXPECT_TRUE(x.read == "page a\n" || x.read == "page b\n") << x.read;
  }
  // nginx may write the access log after the response has been sent, so the test waits for
  // content.
  ASSERT_TRUE(test::WaitUntil([&] { return test::ReadFile(dir + "/access.log").size() > 0; }));
  auto log = test::ReadFile(dir + "/access.log");
  const auto& id = common::utils::CurrentIdentity();
  EXPECT_NE(log.find("GET /a HTTP/1.1|"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /b HTTP/1.1|"), std::string::npos) << log;  // each connection picks a path
  // nginx writes a double quote as \x22.
  std::string brands;
  for (char c : id.chrome_brands) brands += c == '"' ? std::string("\\x22") : std::string(1, c);
  EXPECT_NE(log.find("|" + id.chrome + "|" + brands + "|"), std::string::npos) << log;
  // The Host header must be one of these two names.
  EXPECT_TRUE(log.find("|www.bing.com|") != std::string::npos || log.find("|www.apple.com|") != std::string::npos) << log;
}

TEST(HttpHeader, ResponseHeaderAndPayloadInOneWrite) {
  test::RegisterEngine();
  Port port = 0;
  int lfd = test::ListenLoopback(&port);
  std::string request;
  std::thread peer([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    char buf[8192];
    ssize_t n = 0;
    // The header and the payload may come in separate segments.
    while (request.find("\r\n\r\nhello") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      request.append(buf, static_cast<size_t>(n));
    // The response header and six payload bytes go out in one send, so the client must keep the
    // bytes after the header.
    const std::string first = "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\nabcdef";
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    // "gh" is sent only after the client's second write, so "ef" can only have come from the
    // client's buffer. With a 4-byte buffer, the six bytes arrive as "abcd" then "ef".
    n = ::recv(fd, buf, sizeof buf, 0);  // the client's second write
    ::send(fd, "gh", 2, MSG_NOSIGNAL);
    ::close(fd);
  });
  auto config = StreamFromJson(kCamouflage);
  auto reads = test::RunOnPool([=]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto conn = co_await Dial(nullptr, TCPDestination(LocalHostIP(), port), config);
    if (!conn) co_return std::vector<std::string>{conn.error().String()};
    const std::string hello = "hello";
    (void)co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    std::vector<uint8_t> buf(4);
    for (int i = 0; i < 2; ++i) {
      auto r = co_await (*conn)->Read(buf);
      out.push_back(r.err ? r.err.String() : BytesText(std::span(buf.data(), r.n)));
    }
    // Only now does the peer send more: the buffered payload came first.
    (void)co_await (*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
    auto r = co_await (*conn)->Read(buf);
    out.push_back(r.err ? r.err.String() : BytesText(std::span(buf.data(), r.n)));
    (void)(*conn)->Close();
    co_return out;
  });
  peer.join();
  ::close(lfd);
  EXPECT_EQ(reads, (std::vector<std::string>{"abcd", "ef", "gh"}));
  // The request: a GET line, the twelve default headers, an empty line, then the payload.
  EXPECT_TRUE(request.rfind("GET /a HTTP/1.1\r\n", 0) == 0 || request.rfind("GET /b HTTP/1.1\r\n", 0) == 0) << request;
  size_t end = request.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(request.substr(end + 4), "hello");
  size_t lines = 0;
  // The CRLF ending the last header starts the "\r\n\r\n" at end and is not counted, while the
  // request line's CRLF is, so 12 = 1 request line + 11 earlier headers.
  for (size_t p = request.find("\r\n"); p < end; p = request.find("\r\n", p + 2)) ++lines;
  EXPECT_EQ(lines, 12u);
}

TEST(HttpHeader, ListenerRepliesAndErrors) {
  test::RegisterEngine();
  auto config = StreamFromJson(R"({"rawSettings": {"header": {"type": "http", "request": {"path": "/ok"},
                                     "response": {"status": "200", "reason": "Fine", "headers": {"Server": "x"}}}}})");
  std::mutex mu;
  std::vector<std::string> failures;
  // Read errors, which carry the header check's verdicts, are collected under a mutex because
  // handlers may run on other threads.
  ConnHandler echo = [&](std::shared_ptr<stat::Connection> conn) -> asio::awaitable<void> {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.err) {
        std::lock_guard lock(mu);
        failures.push_back(r.err.Message());
        break;
      }
      if ((co_await conn->Write(std::span(buf.data(), r.n))).err) break;
    }
    (void)conn->Close();
  };
  // Port 0 gets an ephemeral port, read back through Addr().
  auto l = ListenTCP({}, LocalHostIP(), 0, config, echo);
  ASSERT_TRUE(l) << l.error().String();
  const Port port = (*l)->Addr().port;

  // A matching request: our response header, then the echoed payload.
  int fd = test::ConnectLoopback(port);
  // The query string is not part of the path match, so "/ok?x=1" matches "/ok", and "ping" after
  // the blank line must be echoed.
  const std::string req = "GET /ok?x=1 HTTP/1.1\r\nHost: h\r\n\r\nping";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("ping") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The configured status, reason and header come first, followed by a generated Date header.
  EXPECT_EQ(got.rfind("HTTP/1.1 200 Fine\r\nServer: x\r\nDate: ", 0), 0u) << got;
  EXPECT_NE(got.find(" GMT\r\n\r\nping"), std::string::npos) << got;

  // Error replies close the connection and have an empty body; only the Date value varies.
  auto error_reply = [](const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nConnection: close\r\nCache-Control: private\r\nContent-Length: 0\r\nDate: ";
  };
  // Another path: 404 when the connection closes.
  auto r404 = SendAndDrain(port, "GET /nope HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r404.rfind(error_reply("404 Not Found"), 0), 0u) << r404;
  // With Content-Length 0, the reply ends right after the blank line.
  EXPECT_EQ(r404.substr(r404.size() - 4), "\r\n\r\n");
  // Not a request at all: 400.
  auto r400 = SendAndDrain(port, "hello there\r\n\r\n");
  EXPECT_EQ(r400.rfind(error_reply("400 Bad Request"), 0), 0u) << r400;
  // No blank line within 8192 bytes: "Header too long.", answered with 400.
  auto long_header = SendAndDrain(port, "GET /ok HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a'));
  EXPECT_EQ(long_header.rfind(error_reply("400 Bad Request"), 0), 0u) << long_header;
  // curl, an independent client, sees the 404.
  if (test::HaveProgram("curl")) {
    // curl prints only the status code, so the comparison is exact.
    auto c = test::run({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                        "http://127.0.0.1:" + std::to_string(port) + "/elsewhere"});
    EXPECT_EQ(c.out, "404");
  }
  (void)(*l)->Close();
  std::lock_guard lock(mu);
  // The handler saw both header failures as read errors with these messages.
  EXPECT_NE(std::find(failures.begin(), failures.end(), "Header Mismatch."), failures.end());
  EXPECT_NE(std::find(failures.begin(), failures.end(), "Header too long."), failures.end());
}
