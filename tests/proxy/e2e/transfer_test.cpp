// 1 GiB downloads through every proxy path keep their sha256.
#include <gtest/gtest.h>

#include "fenk_engine.h"
#include "peers.h"

namespace vexlo::test {
namespace {

// Runs each proxy path on the same 1 GiB file from nginx and compares the digest of the streamed
// body with the known sha256 of the file.
TEST(Transfer, OneGiBThroughEveryPath) {
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  const BigFile& big = Big();
  ASSERT_EQ(big.sha256.size(), 64u);
  LinkBig(n);
  // plain takes no credentials and auth needs them; each case picks one by pointer.
  FenkEngine plain;
  FenkEngine auth(EngineDoc::Password());
  ASSERT_TRUE(plain.ok() && auth.ok()) << plain.log() << auth.log();
  std::string url = "http://127.0.0.1:" + std::to_string(n.port) + "/big.bin";
  struct Case {
    const char* name;
    FenkEngine* engine;
    // Each curl_args ends in a proxy URL without a port, so the engine's port is appended
    // directly. -p makes curl tunnel with CONNECT instead of forwarding the request.
    std::string curl_args;
  } cases[] = {
      {"socks5h", &plain, "-x socks5h://127.0.0.1:"},
      {"socks5 with -U", &auth, "-U alice:s3cret -x socks5://127.0.0.1:"},
      {"socks4", &plain, "-x socks4://127.0.0.1:"},
      {"socks4a", &plain, "-x socks4a://127.0.0.1:"},
      {"http forward with auth", &auth, "-U alice:s3cret -x http://127.0.0.1:"},
      {"http CONNECT", &plain, "-p -x http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    std::string cmd = "curl -sS --max-time 900 " + c.curl_args + std::to_string(c.engine->port()) + " " + url +
                      " | sha256sum";
    // The run limit of 1000 s is longer than curl's 900 s, so curl's own timeout fires first and
    // its error output is kept.
    auto r = run({"sh", "-c", cmd}, {}, std::chrono::seconds(1000));
    EXPECT_EQ(r.out.substr(0, 64), big.sha256) << c.name << ": " << r.out << c.engine->log();
  }
}

}  // namespace
}  // namespace vexlo::test
