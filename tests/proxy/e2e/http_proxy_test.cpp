// The HTTP proxy on the SOCKS port: curl's keep-alive, 100-continue, chunked bodies, CONNECT to
// openssl s_server, the fixed replies and malformed requests.
#include <gtest/gtest.h>

#include "fenk_engine.h"
#include "peers.h"
#include "proxy/http/server.h"
#include "raw_client.h"

namespace vexlo::test {
namespace {

class HttpProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    nginx_ = new Nginx(StartNginx());
    // 3 MB of text for the upload and chunked cases.
    std::string text;
    for (int i = 0; text.size() < 3'000'000; ++i) text += "line " + std::to_string(i) + " of the test body\n";
    WriteFile(nginx_->www + "/chunked/text.txt", text);
    WriteFile(nginx_->www + "/text.txt", text);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nginx_->port) + path; }
  std::string proxy(const FenkEngine& e) const { return "http://127.0.0.1:" + std::to_string(e.port()); }
  static Nginx* nginx_;
};
Nginx* HttpProxy::nginx_ = nullptr;

TEST_F(HttpProxy, CurlReusesTheConnection) {
  ASSERT_TRUE(nginx_->ok);
  FenkEngine e;
  ASSERT_TRUE(e.ok()) << e.log();
  auto r = run({"curl", "-sS", "-v", "--max-time", "30", "-x", proxy(e), url("/index.html"), url("/text.txt"),
                url("/index.html"), "-o", "/dev/null", "-o", "/dev/null", "-o", "/dev/null"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("< Keep-Alive: timeout=60"), std::string::npos) << r.out;
}

TEST_F(HttpProxy, ChunkedResponsesIntact) {
  ASSERT_TRUE(nginx_->ok);
  FenkEngine e;
  ASSERT_TRUE(e.ok()) << e.log();
  TempDir dir;
  auto r = run({"curl", "-sS", "-v", "--max-time", "60", "-x", proxy(e), url("/chunked/text.txt"), "-o",
                dir / "a", url("/chunked/text.txt"), "-o", dir / "b"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("< Transfer-Encoding: chunked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
  std::string want = Sha256File(nginx_->www + "/text.txt");
  EXPECT_EQ(Sha256File(dir / "a"), want);
  EXPECT_EQ(Sha256File(dir / "b"), want);
}

TEST_F(HttpProxy, ExpectContinueAgainstNginx) {
  ASSERT_TRUE(nginx_->ok);
  FenkEngine e;
  ASSERT_TRUE(e.ok()) << e.log();
  auto r = run({"curl", "-sS", "-v", "--max-time", "60", "-x", proxy(e), "-H", "Expect: 100-continue", "-T",
                nginx_->www + "/text.txt", url("/upload/put.txt"), "-w", "%{http_code}"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("201"), std::string::npos) << r.out;
  EXPECT_EQ(Sha256File(nginx_->dir + "/uploads/upload/put.txt"), Sha256File(nginx_->www + "/text.txt"));
}

TEST_F(HttpProxy, ConnectToOpensslServer) {
  TlsServer server;
  ASSERT_TRUE(server.ok);
  const int port = server.port;
  for (bool password : {false, true}) {
    FenkEngine e(EngineDoc().WithPassword(password));
    ASSERT_TRUE(e.ok()) << e.log();
    std::vector<std::string> argv = {"curl", "-sS", "-k", "--max-time", "30", "-x", proxy(e),
                                     "https://127.0.0.1:" + std::to_string(port) + "/"};
    if (password) argv.insert(argv.begin() + 1, {"-U", "alice:s3cret"});
    auto r = run(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;
  }
}

std::string TextOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST_F(HttpProxy, FixedRepliesByteForByte) {
  ASSERT_TRUE(nginx_->ok);
  FenkEngine auth(EngineDoc::Password());
  ASSERT_TRUE(auth.ok()) << auth.log();
  {
    RawClient c(auth.port());
    c.Send("GET " + url("/index.html") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(TextOf(c.RecvAll(&closed)), proxy::http::kResponse407);
    EXPECT_TRUE(closed);
    EXPECT_EQ(proxy::http::kResponse407.size(), 87u);
  }
  {
    // A header whose decoded text has no ":" counts as missing.
    RawClient c(auth.port());
    c.Send("GET " + url("/index.html") + " HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U=\r\n\r\n");
    EXPECT_EQ(TextOf(c.RecvAll()), proxy::http::kResponse407);
  }
  FenkEngine e;
  ASSERT_TRUE(e.ok()) << e.log();
  {
    RawClient c(e.port());
    c.Send("CONNECT 127.0.0.1:" + std::to_string(nginx_->port) + " HTTP/1.1\r\n\r\nGET /index.html HTTP/1.0\r\n\r\n");
    auto got = TextOf(c.RecvAll());
    EXPECT_EQ(proxy::http::kResponse200.size(), 39u);
    ASSERT_EQ(got.substr(0, 39), proxy::http::kResponse200);
    // The request sent right behind the CONNECT head went through the tunnel.
    EXPECT_NE(got.find("hello from nginx"), std::string::npos) << got;
  }
  {
    RawClient c(e.port());
    c.Send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(TextOf(c.RecvAll()), proxy::http::kResponse400);
  }
  {
    // Both framings at once could be read differently further on: refused.
    RawClient c(e.port());
    c.Send("POST " + url("/upload/x") + " HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(TextOf(c.RecvAll()), proxy::http::kResponse400);
  }
  {
    // An unreachable origin.
    RawClient c(e.port());
    c.Send("GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(TextOf(c.RecvAll()), proxy::http::kResponse503);
  }
}

TEST_F(HttpProxy, TargetFromTheRequestLineAndKeepAliveOnlyWhenHonoured) {
  ASSERT_TRUE(nginx_->ok);
  FenkEngine e;
  ASSERT_TRUE(e.ok()) << e.log();
  // The Host header names another server: the absolute URL decides.
  RawClient c(e.port());
  c.Send("GET " + url("/index.html") + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  bool closed = false;
  auto got = TextOf(c.RecvAll(&closed));
  EXPECT_NE(got.find("hello from nginx"), std::string::npos) << got;
  // The client did not ask for keep-alive: none is offered and the connection ends.
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_EQ(got.find("keep-alive"), std::string::npos) << got;
  EXPECT_TRUE(closed);

  RawClient k(e.port());
  k.Send("GET " + url("/index.html") + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  auto first = k.RecvUntil("hello from nginx\n");
  EXPECT_NE(first.find("Proxy-Connection: keep-alive"), std::string::npos) << first;
  // The same connection carries the next request.
  k.Send("GET " + url("/chunked/index.html") + " HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  auto second = k.RecvUntil("hello from nginx\n");
  EXPECT_NE(second.find("Transfer-Encoding: chunked"), std::string::npos) << second;
  EXPECT_NE(second.find("hello from nginx"), std::string::npos) << second;
}

TEST_F(HttpProxy, CredentialsInUrlsAreNotLogged) {
  ASSERT_TRUE(nginx_->ok);
  FenkEngine e(EngineDoc().WithLoglevel("debug"));
  ASSERT_TRUE(e.ok()) << e.log();
  RawClient c(e.port());
  c.Send("GET http://bob:hunter2@127.0.0.1:" + std::to_string(nginx_->port) + "/index.html HTTP/1.1\r\n\r\n");
  auto got = TextOf(c.RecvAll());
  EXPECT_NE(got.find("hello from nginx"), std::string::npos) << got;
  ASSERT_EQ(e.stop(), 0);
  std::string all = e.log();
  EXPECT_NE(all.find("/index.html"), std::string::npos) << all;
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
}

}  // namespace
}  // namespace vexlo::test
