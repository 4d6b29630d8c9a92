// curl through the SOCKS inbound (and the HTTP proxy on the same port) to a local nginx.
#include <gtest/gtest.h>

#include "fenk_engine.h"
#include "peers.h"

namespace vexlo::test {
namespace {

// Suite fixture that starts one nginx before the first test and deletes it after the last, so
// every test shares the same nginx_ and its port, and each test checks nginx_->ok itself because
// SetUpTestSuite cannot fail a test.
class SocksCurl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new Nginx(StartNginx()); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  static Nginx* nginx_;
};
Nginx* SocksCurl::nginx_ = nullptr;

// One curl proxy setting: the scheme goes in front of the proxy address, and password chooses
// whether credentials are sent.
struct ProxyCase {
  const char* scheme;  // curl's proxy scheme
  bool password;
};

std::vector<std::string> CurlThrough(const ProxyCase& c, int port, const std::string& url) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-x",
                                   std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port)};
  if (c.password) argv.insert(argv.end(), {"-U", "alice:s3cret"});
  argv.push_back(url);
  return argv;
}

TEST_F(SocksCurl, SmallFileThroughEveryProxyKind) {
  ASSERT_TRUE(nginx_->ok);
  std::string url = "http://127.0.0.1:" + std::to_string(nginx_->port) + "/index.html";
  std::string named = "http://localhost:" + std::to_string(nginx_->port) + "/index.html";
  // A fresh engine for each mode, so the open and the password-checking configurations are never
  // mixed in one process.
  for (bool password : {false, true}) {
    FenkEngine e(EngineDoc().WithPassword(password));
    ASSERT_TRUE(e.ok()) << e.log();
    for (const char* scheme : {"socks5h", "socks5", "socks4", "socks4a", "http"}) {
      // SOCKS 4 and 4a are left out in password mode because the next test expects them to be
      // refused there.
      if (password && (std::string(scheme) == "socks4" || std::string(scheme) == "socks4a")) continue;
      // Both an IP literal and "localhost", so the host name is resolved by the proxy for socks5h
      // and socks4a, and by curl for the other schemes.
      for (const auto& u : {url, named}) {
        auto r = run(CurlThrough({scheme, password}, e.port(), u));
        EXPECT_EQ(r.exit_code, 0) << scheme << " " << u << ": " << r.out;
        EXPECT_EQ(r.out, "hello from nginx\n") << scheme << " password " << password;
      }
    }
  }
}

TEST_F(SocksCurl, WrongPasswordAndSocks4InPasswordModeAreRefused) {
  ASSERT_TRUE(nginx_->ok);
  FenkEngine e(EngineDoc::Password());
  ASSERT_TRUE(e.ok()) << e.log();
  std::string url = "http://127.0.0.1:" + std::to_string(nginx_->port) + "/index.html";
  for (const char* scheme : {"socks5h", "socks4", "http"}) {
    auto argv = CurlThrough({scheme, false}, e.port(), url);
    // --fail goes right after "curl" so that a refusal from the HTTP proxy, which comes back as an
    // error status, also gives a nonzero exit code.
    argv.insert(argv.begin() + 1, "--fail");
    // socks4 gets no credentials at all; each other scheme gets a wrong password, placed before
    // the URL.
    if (std::string(scheme) != "socks4") argv.insert(argv.begin() + 1, {"-U", "alice:wrong"});
    auto r = run(argv);
    EXPECT_NE(r.exit_code, 0) << scheme << ": " << r.out;
  }
  // The engine still serves good clients.
  auto ok = run(CurlThrough({"socks5h", true}, e.port(), url));
  // After the refusals, a correct password still fetches the page from the same engine.
  EXPECT_EQ(ok.out, "hello from nginx\n");
}

}  // namespace
}  // namespace vexlo::test
