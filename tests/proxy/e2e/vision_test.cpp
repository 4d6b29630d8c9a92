// The Vision flow through the real engine: curl -> SOCKS inbound of fenk -> VLESS + TLS + Vision
// -> vless-test-server (our TLS server role) -> nginx or openssl s_server. Inner TLS 1.3 with a
// suite that allows it goes direct both ways; CCM_8 ends the padding instead; inner TLS 1.2 is
// recognised; plain HTTP arrives byte-exact.
#include <gtest/gtest.h>
#include <re2/re2.h>


#include "fenk_engine.h"
#include "peers.h"
#include "support/subprocess.h"
#include "support/test_pki.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kServerProgram = ::vexlo::test::BuildDir() + "/vless-test-server";

struct Pki {
  TempDir dir;
  Pki() {
    EXPECT_TRUE(MakeCa(dir.path()));
    EXPECT_TRUE(MakeLeaf(dir.path(), {.name = "leaf"}));
  }
};

struct VisionServer {
  TempDir dir;
  int port = FreeTcpPort();
  Child child;
  bool ok = false;
  // `fragment`: the server cuts its writes at random points, so a frame may span records.
  explicit VisionServer(const Pki& pki, bool fragment = true) {
    std::vector<std::string> argv = {kServerProgram, "--security", "tls", "--cert", pki.dir / "leaf.pem", "--key",
                                     pki.dir / "leaf.key", "--port", std::to_string(port), "--uuid", kUUID, "--log", dir / "log"};
    if (!fragment) argv.push_back("--no-fragment");
    child = Child(argv, {}, dir / "out.log");
    ok = WaitUntil([&] { return TcpPortOpen("127.0.0.1", port) || !child.running(); }) && child.running();
  }
  std::string log() const { return ReadFile(dir / "log") + ReadFile(dir / "out.log"); }
};

std::string VisionOutbound(const Pki& pki, int port) {
  return R"({"protocol": "vless", "settings": {"address": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "id": ")" + kUUID + R"(", "encryption": "none", "flow": "mirt-dobb-vision"},
             "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": {"serverName": "test.example",
             "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificateFile": ")" +
         pki.dir / "ca.pem" + R"("}]}}})";
}

// socks5h hands the name to the engine; socks5 resolves it here (with --resolve) first.
std::vector<std::string> Curl(int proxy_port, const std::string& url, const std::string& scheme = "socks5h") {
  return {"curl", "-sS", "--fail", "--max-time", "120", "-x", scheme + "://127.0.0.1:" + std::to_string(proxy_port), url};
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(VisionE2E, LargeBodiesAreExact) {
  ASSERT_TRUE(HaveProgram("nginx") && HaveProgram("curl"));
  Nginx nginx = StartNginx();
  ASSERT_TRUE(nginx.ok);
  Pki pki;
  VisionServer server(pki);
  ASSERT_TRUE(server.ok) << server.log();
  FenkEngine e(EngineDoc().WithOutbound(VisionOutbound(pki, server.port)).WithLoglevel("debug"));
  ASSERT_TRUE(e.ok()) << e.log();
  TempDir tmp;
  ASSERT_EQ(run({"dd", "if=/dev/urandom", "of=" + nginx.www + "/vision.bin", "bs=1M", "count=64", "status=none"}).exit_code, 0);
  std::string sum = Sha256File(nginx.www + "/vision.bin");

  auto down = Curl(e.port(), "http://127.0.0.1:" + std::to_string(nginx.port) + "/vision.bin");
  down.insert(down.end(), {"-o", tmp / "down.bin"});
  ASSERT_EQ(run(down).exit_code, 0) << server.log();
  EXPECT_EQ(Sha256File(tmp / "down.bin"), sum);
  auto up = Curl(e.port(), "http://127.0.0.1:" + std::to_string(nginx.port) + "/upload/vision.bin");
  up.insert(up.end(), {"-T", nginx.www + "/vision.bin"});
  ASSERT_EQ(run(up).exit_code, 0) << server.log();
  EXPECT_EQ(Sha256File(nginx.dir + "/uploads/upload/vision.bin"), sum);

  // Plain HTTP inside: padded first, then "end" (command 1) both ways, never direct.
  std::string log = server.log();
  EXPECT_EQ(Count(log, "flow=mirt-dobb-vision"), 2u) << log;
  EXPECT_NE(log.find(" 1\n"), std::string::npos) << "a frame with command end: " << log;
  EXPECT_EQ(log.find("switched to the raw connection"), std::string::npos) << log;
  EXPECT_EQ(log.find("sent direct"), std::string::npos) << log;
  std::remove((nginx.www + "/vision.bin").c_str());
  std::remove((nginx.dir + "/uploads/upload/vision.bin").c_str());
}

// Inner TLS from curl to openssl s_server, through the tunnel.
TEST(VisionE2E, InnerTls) {
  ASSERT_TRUE(HaveProgram("openssl") && HaveProgram("curl"));
  Pki pki;
  struct Case {
    std::string name;
    std::vector<std::string> server_args, curl_args;
    std::string status;       // in s_server's page
    std::string filter_says;  // in both logs
    bool direct;
  } cases[] = {
      // Every case hangs on the filter's verdict on the server hello, which a hello cut across
      // records leaves inconclusive (no switch then): the server here writes whole frames.
      {"aes128gcm", {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}, {}, "TLS_AES_128_GCM_SHA256",
       "MirtFilterTls found tls 1.3! ", true},
      {"ccm8", {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"}, {"--tls13-ciphers", "TLS_AES_128_CCM_8_SHA256"},
       "TLS_AES_128_CCM_8_SHA256", "TLS_AES_128_CCM_8_SHA256", false},
      {"tls12", {"-tls1_2"}, {"--tls-max", "1.2"}, "TLSv1.2", "MirtFilterTls found tls 1.2! ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int inner_port = FreeTcpPort();
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(inner_port), "-www",
                                     "-cert", pki.dir / "leaf.pem", "-key", pki.dir / "leaf.key"};
    argv.insert(argv.end(), c.server_args.begin(), c.server_args.end());
    Child inner(argv, {}, pki.dir / ("s_server_" + c.name + ".log"));
    ASSERT_TRUE(WaitUntil([&] { return TcpPortOpen("127.0.0.1", inner_port); }));
    VisionServer server(pki, /*fragment=*/false);
    ASSERT_TRUE(server.ok) << server.log();
    FenkEngine e(EngineDoc().WithOutbound(VisionOutbound(pki, server.port)).WithLoglevel("debug"));
    ASSERT_TRUE(e.ok()) << e.log();

    auto cmd = Curl(e.port(), "https://test.example:" + std::to_string(inner_port) + "/", "socks5");
    cmd.insert(cmd.end(), {"--cacert", pki.dir / "ca.pem", "--resolve", "test.example:" + std::to_string(inner_port) + ":127.0.0.1"});
    cmd.insert(cmd.end(), c.curl_args.begin(), c.curl_args.end());
    auto r = run(cmd);
    EXPECT_EQ(r.exit_code, 0) << r.out << e.log() << server.log();
    EXPECT_NE(r.out.find(c.status), std::string::npos) << r.out;

    ASSERT_TRUE(WaitUntil([&] { return server.log().find("closed") != std::string::npos; })) << server.log();
    // The engine writes its log on its own thread: wait for its filter line too.
    EXPECT_TRUE(WaitUntil([&] { return e.log().find(c.filter_says) != std::string::npos; })) << e.log();
    std::string slog = server.log(), elog = e.log();
    EXPECT_NE(slog.find(c.filter_says), std::string::npos) << slog;
    EXPECT_NE(elog.find(c.filter_says), std::string::npos) << elog;
    if (c.direct) {
      // Downlink: the server sends "direct" with its first whole application-data records and
      // writes raw from then on; our reader switches. Uplink: curl's handshake end and request
      // leave in one write (not whole application-data records), its close_notify does, so
      // our frame with "direct" (command 2) goes out then and the server's reader switches.
      // Both sides log the byte offsets of their switch.
      EXPECT_NE(slog.find("Vision writer sent direct after "), std::string::npos) << slog;
      EXPECT_NE(slog.find("Vision reader switched to the raw connection after "), std::string::npos) << slog;
      EXPECT_NE(slog.find("closed uplink-direct downlink-direct"), std::string::npos) << slog;
      EXPECT_NE(elog.find("Vision reader switched to the raw connection after "), std::string::npos) << elog;
      EXPECT_TRUE(RE2::PartialMatch(elog, R"(MirtPadding \d+ \d+ 2)")) << elog;
    } else {
      EXPECT_EQ(slog.find("switched to the raw connection"), std::string::npos) << slog;
      EXPECT_EQ(elog.find("switched to the raw connection"), std::string::npos) << elog;
      EXPECT_EQ(slog.find("sent direct"), std::string::npos) << slog;
      EXPECT_NE(slog.find("closed\n"), std::string::npos) << slog;
      // The padding ended with command end (the frame log's last field).
      EXPECT_NE(elog.find("MirtPadding "), std::string::npos) << elog;
    }
  }
}

// A body inside inner TLS 1.3 from or to nginx. Once a direction has gone direct, its bytes move
// between sockets in the kernel on both ends (the engine splices its uplink, the server both of
// its directions); whatever a layer still held at the switch must come first, so a lost or
// misordered byte fails curl's TLS or the checksum.
void InnerTlsTransferIsSplicedAndExact(bool upload) {
  ASSERT_TRUE(HaveProgram("nginx") && HaveProgram("curl"));
  Pki pki;
  Nginx nginx = StartNginx(pki.dir / "leaf.pem", pki.dir / "leaf.key");
  ASSERT_TRUE(nginx.ok);
  // The uplink goes direct only once the filter has read the cipher from a whole server hello.
  VisionServer server(pki, /*fragment=*/false);
  ASSERT_TRUE(server.ok) << server.log();
  FenkEngine e(EngineDoc().WithOutbound(VisionOutbound(pki, server.port)).WithLoglevel("debug"));
  ASSERT_TRUE(e.ok()) << e.log();
  TempDir tmp;
  const std::string body = upload ? tmp / "up.bin" : nginx.www + "/down.bin";
  ASSERT_EQ(run({"dd", "if=/dev/urandom", "of=" + body, "bs=1M", "count=32", "status=none"}).exit_code, 0);
  std::string sum = Sha256File(body);

  const std::string host = "test.example:" + std::to_string(nginx.tls_port);
  const std::string got = upload ? nginx.dir + "/uploads/upload/up.bin" : tmp / "down.bin";
  auto cmd = Curl(e.port(), "https://" + host + (upload ? "/upload/up.bin" : "/down.bin"), "socks5");
  cmd.insert(cmd.end(), {"--cacert", pki.dir / "ca.pem", "--resolve", host + ":127.0.0.1"});
  cmd.insert(cmd.end(), {upload ? "-T" : "-o", upload ? body : got});
  auto r = run(cmd);
  EXPECT_EQ(r.exit_code, 0) << r.out << e.log() << server.log();
  EXPECT_EQ(Sha256File(got), sum);
  std::remove(got.c_str());
  std::remove(body.c_str());

  ASSERT_TRUE(WaitUntil([&] { return server.log().find("closed") != std::string::npos; })) << server.log();
  EXPECT_TRUE(WaitUntil([&] { return e.log().find("Vision reader switched to the raw connection") != std::string::npos; }))
      << e.log();
  std::string slog = server.log(), elog = e.log();
  EXPECT_TRUE(RE2::PartialMatch(elog, R"(MirtPadding \d+ \d+ 2)")) << elog;
  EXPECT_NE(slog.find("Vision reader switched to the raw connection after "), std::string::npos) << slog;
  EXPECT_NE(slog.find("closed uplink-direct downlink-direct"), std::string::npos) << slog;
  // The server's downlink went through the kernel after its switch.
  EXPECT_EQ(Count(slog, "spliced from the client socket to the raw connection"), 1u) << slog;
  if (upload) {
    EXPECT_TRUE(WaitUntil([&] { return e.log().find("Vision uplink spliced") != std::string::npos; })) << e.log();
    EXPECT_EQ(Count(e.log(), "Vision uplink spliced from the client socket to the raw connection"), 1u) << e.log();
  }
}

TEST(VisionE2E, InnerTlsUploadIsSplicedAndExact) { InnerTlsTransferIsSplicedAndExact(/*upload=*/true); }
TEST(VisionE2E, InnerTlsDownloadIsSplicedAndExact) { InnerTlsTransferIsSplicedAndExact(/*upload=*/false); }

}  // namespace
}  // namespace vexlo::test
