// The VLESS outbound through the real engine: curl -> SOCKS inbound -> VLESS over TCP -> a VLESS
// server of our own (tests/proxy/vless/vless_server.py) -> nginx or a UDP echo.
#include <gtest/gtest.h>
#include <re2/re2.h>


#include "fenk_engine.h"
#include "peers.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

// Path to the Python VLESS server that every test here starts; it writes the port it bound into a
// file and logs each request header it reads.
const std::string kServerScript = ::vexlo::test::SourceDir() + "/tests/proxy/vless/vless_server.py";
const std::string kUdpClient = ::vexlo::test::SourceDir() + "/tests/proxy/e2e/socks_udp_client.py";
constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
// The same ID as kUUID without dashes, in the form the server logs the header bytes in hex;
// CurlOverTcp builds the expected header from it.
constexpr const char* kUUIDHex = "b831381d63244d53ad4f8cda48b30811";

// One VLESS server per instance, with its own temp directory: the script gets a port file, a log
// file and the user ID it accepts, plus any extra flags. port stays 0 if the script never writes
// its port, which every test checks with ASSERT_GT before using it.
struct VlessServer {
  TempDir dir;
  Child child;
  int port = 0;
  // uuid is separate from the engine's ID so RefusalsAreReported can run a server that knows a
  // different user.
  explicit VlessServer(std::vector<std::string> extra = {}, const std::string& uuid = kUUID) {
    std::vector<std::string> argv = {"python3", kServerScript, dir / "port", dir / "log", uuid};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = Child(argv, {}, dir / "out.log");
    // The wait also ends when the child exits, so a crashing script fails fast; the port file then
    // reads empty and atoi leaves port at 0.
    if (WaitUntil([&] { return !ReadFile(dir / "port").empty() || !child.running(); }))
      port = std::atoi(ReadFile(dir / "port").c_str());
  }
  // Joins the script's own log with the child's captured output, so a traceback shows up in test
  // failure messages.
  std::string log() const { return ReadFile(dir / "log") + ReadFile(dir / "out.log"); }
};

// The outbound record: flat layout, or the same server and user nested in "vnext".
std::string VlessOutbound(int port, const std::string& user_extra = "", bool nested = false) {
  // user_extra is pasted straight after the encryption field, so it must start with a comma, as in
  // R"(, "flow": "...")".
  std::string user = std::string(R"("id": ")") + kUUID + R"(", "encryption": "none")" + user_extra;
  // Nested form: the same user object inside settings.vnext[0].users[0], checking that the engine
  // reads both layouts.
  if (nested)
    return R"({"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "users": [{)" + user + "}]}]}}";
  return R"({"protocol": "vless", "settings": {"address": "127.0.0.1", "port": )" + std::to_string(port) + ", " +
         user + "}}";
}

// socks5h lets the engine resolve names; argv[4] is the "60" after --max-time, which
// PreConnections overwrites by index.
std::vector<std::string> curl(int proxy_port, const std::string& url) {
  return {"curl", "-sS", "--fail", "--max-time", "60", "-x", "socks5h://127.0.0.1:" + std::to_string(proxy_port), url};
}

// Four lowercase hex digits, most significant first, matching the port bytes in the logged header;
// port 8080 gives "1f90". Ports never exceed 65535, so eight bytes hold the four digits and the
// terminator.
std::string HexPort(int port) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", port);
  return b;
}

// Shares one nginx across the suite: it starts once in SetUpTestSuite and is freed in
// TearDownTestSuite. Each test asserts nginx_->ok itself, since a failed start is not caught here.
class VlessE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = new Nginx(StartNginx()); }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(nginx_->port) + path; }
  static Nginx* nginx_;
};
Nginx* VlessE2E::nginx_ = nullptr;

// The header on the wire: version 00, the user ID, no addons, command 01 (TCP), the port, type
// 01 and 127.0.0.1; curl's request leaves in the same write as the header.
TEST_F(VlessE2E, CurlOverTcp) {
  ASSERT_TRUE(nginx_->ok);
  // Flat settings, nested vnext, and a server started with --fragment; each case gets a fresh
  // server and engine.
  struct Case {
    bool nested;
    bool fragmented_replies;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    VlessServer server(c.fragmented_replies ? std::vector<std::string>{"--fragment"} : std::vector<std::string>{});
    ASSERT_GT(server.port, 0) << server.log();
    FenkEngine e(EngineDoc().WithOutbound(VlessOutbound(server.port, "", c.nested)));
    ASSERT_TRUE(e.ok()) << e.log();
    auto r = run(curl(e.port(), url("/index.html")));
    EXPECT_EQ(r.out, "hello from nginx\n") << r.out << e.log() << server.log();
    // 26 bytes in hex, 52 digits: version, 16-byte ID, addons length 0, command 1, 2-byte port,
    // address type 1 and 4 address bytes. With nginx on 8080 the port part reads "1f90".
    std::string header = std::string("00") + kUUIDHex + "00" + "01" + HexPort(nginx_->port) + "01" + "7f000001";
    std::string log = server.log(), seen_header;
    int first = 0;
    ASSERT_TRUE(RE2::PartialMatch(log, R"(cmd=1 target=127\.0\.0\.1:\d+ addons= header=(\w+) first=(\d+))", &seen_header,
                                  &first))
        << log;
    EXPECT_EQ(seen_header, header);
    // first is the byte count the server logged for the first payload it got; more than the 26
    // header bytes means curl's request shared the write.
    EXPECT_GT(first, static_cast<int>(header.size() / 2)) << "header and request in one write";
  }
}

// Without a first payload within 500 ms the header leaves alone.
TEST_F(VlessE2E, SilentClientGetsTheHeaderSentAlone) {
  ASSERT_TRUE(nginx_->ok);
  VlessServer server;
  ASSERT_GT(server.port, 0) << server.log();
  FenkEngine e(EngineDoc().WithOutbound(VlessOutbound(server.port)));
  ASSERT_TRUE(e.ok()) << e.log();
  std::string script = R"(
import socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(b"\x05\x01\x00"); assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", int(sys.argv[2])))
assert s.recv(10)[:2] == b"\x05\x00"
time.sleep(1.5)
s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
out = b""
while True:
    d = s.recv(65536)
    if not d: break
    out += d
sys.stdout.write(out.decode().split("\r\n\r\n", 1)[1])
)";
  auto r = run({"python3", "-c", script, std::to_string(e.port()), std::to_string(nginx_->port)});
  EXPECT_EQ(r.out, "hello from nginx\n") << r.out << e.log();
  // first=26 is exactly the header length worked out in CurlOverTcp, so nothing travelled with it.
  EXPECT_NE(server.log().find("first=26"), std::string::npos) << server.log();
}

TEST_F(VlessE2E, LargeBodiesBothWays) {
  ASSERT_TRUE(nginx_->ok);
  TempDir tmp;
  // A 64 MiB random file, hashed once and compared after the download and again after the upload.
  ASSERT_EQ(run({"dd", "if=/dev/urandom", "of=" + nginx_->www + "/vless.bin", "bs=1M", "count=64", "status=none"}).exit_code, 0);
  std::string sum = Sha256File(nginx_->www + "/vless.bin");
  VlessServer server;
  ASSERT_GT(server.port, 0) << server.log();
  FenkEngine e(EngineDoc().WithOutbound(VlessOutbound(server.port)));
  ASSERT_TRUE(e.ok()) << e.log();

  auto down = curl(e.port(), url("/vless.bin"));
  down.insert(down.end(), {"-o", tmp / "down.bin"});
  ASSERT_EQ(run(down).exit_code, 0) << e.log();
  EXPECT_EQ(Sha256File(tmp / "down.bin"), sum);

  auto up = curl(e.port(), url("/upload/vless.bin"));
  up.insert(up.end(), {"-T", nginx_->www + "/vless.bin"});
  ASSERT_EQ(run(up).exit_code, 0) << e.log();
  // nginx stores PUT bodies under its uploads directory with the request path appended.
  EXPECT_EQ(Sha256File(nginx_->dir + "/uploads/upload/vless.bin"), sum);
  std::remove((nginx_->www + "/vless.bin").c_str());
  std::remove((nginx_->dir + "/uploads/upload/vless.bin").c_str());
}

// UDP through SOCKS UDP ASSOCIATE: as XUDP (command 3, the flow's global ID in the first frame)
// while full cone is on, as length-framed datagrams (command 2) when it is off.
TEST(VlessUdp, EchoAsXudpAndAsPlainFrames) {
  TempDir dir;
  Child echo({"python3", kUdpClient, "echo-server", dir / "port"});
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(dir / "port").empty(); }));
  std::string echo_port = ReadFile(dir / "port");
  struct Case {
    bool cone;
    std::string expect;
  } cases[] = {{true, "cmd=3 target=:0"}, {false, "cmd=2 target=127.0.0.1:" + echo_port}};
  for (const auto& c : cases) {
    VlessServer server;
    ASSERT_GT(server.port, 0) << server.log();
    EngineDoc doc = EngineDoc().WithOutbound(VlessOutbound(server.port));
    // Only this engine runs with full cone off; the next case builds a fresh EngineDoc.
    if (!c.cone) doc.WithEnv("fenk.cone.disabled=true");
    FenkEngine e(doc);
    ASSERT_TRUE(e.ok()) << e.log();
    auto r = run({"python3", kUdpClient, "echo", std::to_string(e.port()), echo_port, "1", "1400", "4096", "7526"});
    EXPECT_EQ(r.exit_code, 0) << r.out << e.log() << server.log();
    EXPECT_NE(r.out.find("ok 7526"), std::string::npos) << r.out;
    std::string log = server.log();
    EXPECT_NE(log.find(c.expect), std::string::npos) << log;
    if (c.cone) {
      std::string gid;
      // The global ID is captured from the server's "xudp new" line for the echo address; the test
      // requires 16 word characters that are not sixteen zeros.
      ASSERT_TRUE(RE2::PartialMatch(log, "xudp new 127\\.0\\.0\\.1:" + echo_port + " gid=(\\w+)", &gid)) << log;
      EXPECT_EQ(gid.size(), 16u);
      EXPECT_NE(gid, "0000000000000000");
    }
  }
}

// What the server refuses ends the connection before any payload, and the engine says why.
TEST_F(VlessE2E, RefusalsAreReported) {
  ASSERT_TRUE(nginx_->ok);
  // The cases are: nothing listening, a server knowing another ID, a server replying with version
  // 1, and the Vision flow over plain TCP without TLS.
  struct Case {
    std::vector<std::string> server_args;
    std::string server_uuid;
    std::string user_extra;
    std::string engine_says;
    std::string server_says;
    // Only the first case sets this; its server still starts but the engine is pointed elsewhere.
    bool server_down = false;
  } cases[] = {
      {{}, kUUID, "", "failed to find an available destination", "", true},
      {{}, "0b9c1e1e-0000-4000-8000-000000000001", "", "failed to decode response header", "rejected uuid=b831381d"},
      {{"--response-version", "1"}, kUUID, "", "unexpected response version. Expecting 0 but actually 1", "cmd=1"},
      {{}, kUUID, R"(, "flow": "mirt-dobb-vision")", "MIRT only supports TLS and REALITY directly for now.", ""},
  };
  for (const auto& c : cases) {
    VlessServer server(c.server_args, c.server_uuid);
    ASSERT_GT(server.port, 0) << server.log();
    // A free port has no listener, so every dial is refused and the engine's retries all fail.
    int port = c.server_down ? FreeTcpPort() : server.port;
    FenkEngine e(EngineDoc().WithOutbound(VlessOutbound(port, c.user_extra)).WithLoglevel("info"));
    ASSERT_TRUE(e.ok()) << e.log();
    auto r = run(curl(e.port(), url("/index.html")));
    EXPECT_NE(r.out, "hello from nginx\n");
    // Polled because the engine may log the cause after curl has already failed.
    EXPECT_TRUE(WaitUntil([&] { return e.log().find(c.engine_says) != std::string::npos; })) << e.log();
    // An empty server_says is found at position 0, so those cases check the engine's log only.
    EXPECT_NE(server.log().find(c.server_says), std::string::npos) << server.log();
    if (c.server_down) {
      // Five attempts, each failure kept once: the cause lists them.
      EXPECT_NE(e.log().find("all retry attempts failed"), std::string::npos) << e.log();
    }
  }
}

// Pre-connections carry requests; against a server that is down they back off instead of
// redialling at once.
TEST_F(VlessE2E, PreConnections) {
  ASSERT_TRUE(nginx_->ok);
  {
    // Scoped so this server and engine are gone before the second half runs against a dead port.
    VlessServer server;
    ASSERT_GT(server.port, 0) << server.log();
    FenkEngine e(EngineDoc().WithOutbound(VlessOutbound(server.port, R"(, "testpre": 2)")));
    ASSERT_TRUE(e.ok()) << e.log();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run(curl(e.port(), url("/index.html"))).out, "hello from nginx\n") << e.log();
  }
  int down_port = FreeTcpPort();
  FenkEngine e(EngineDoc().WithOutbound(VlessOutbound(down_port, R"(, "testpre": 2)")));
  ASSERT_TRUE(e.ok()) << e.log();
  auto argv = curl(e.port(), url("/index.html"));
  // Shortens curl's limit from 60 to 4 seconds, which sets the window the failure count below is
  // measured over.
  argv[4] = "4";  // --max-time
  EXPECT_NE(run(argv).exit_code, 0);
  std::string log = e.log();
  size_t failures = 0;
  // Advancing by one character is enough, since the phrase cannot overlap itself.
  for (size_t at = 0; (at = log.find("pre-connect failed", at)) != std::string::npos; ++at) failures++;
  EXPECT_GE(failures, 2u) << log;
  // A pre-connection that redialled at once would log far more failures than this in four seconds.
  EXPECT_LE(failures, 40u) << "two tasks over about four seconds";
}

// UDP to ports 53 and 443 goes as plain frames even with full cone; the Vision flow refuses
// UDP/443 unless its "-udp443" variant is set, and otherwise carries UDP as XUDP.
TEST(VlessUdp, PortsAndFlows) {
  // Each case gives a flow (empty for none), a UDP destination port, and the text expected in the
  // engine's or the server's log.
  struct Case {
    std::string flow;
    int port;
    std::string engine_says;
    std::string server_says;
  } cases[] = {
      {"", 443, "", "cmd=2 target=127.0.0.1:443"},
      {"", 53, "", "cmd=2 target=127.0.0.1:53"},
      {"mirt-dobb-vision", 443, "MIRT rejected UDP/443 traffic", ""},
      {"mirt-dobb-vision-udp443", 443, "", "cmd=3 target=:0 addons=0a106d6972742d646f62622d766973696f6e"},
      {"mirt-dobb-vision", 5000, "", "cmd=3 target=:0 addons=0a106d6972742d646f62622d766973696f6e"},
  };
  for (const auto& c : cases) {
    VlessServer server;
    ASSERT_GT(server.port, 0) << server.log();
    std::string extra = c.flow.empty() ? "" : R"(, "flow": ")" + c.flow + R"(")";
    FenkEngine e(EngineDoc().WithOutbound(VlessOutbound(server.port, extra)).WithLoglevel("info"));
    ASSERT_TRUE(e.ok()) << e.log();
    // Nothing echoes on these ports: the client only has to send; it is stopped once both logs tell.
    Child client({"python3", kUdpClient, "echo", std::to_string(e.port()), std::to_string(c.port), "1"});
    // An empty expected string matches at once, so only the other log is waited on.
    EXPECT_TRUE(WaitUntil([&] {
      return e.log().find(c.engine_says) != std::string::npos && server.log().find(c.server_says) != std::string::npos;
    })) << c.flow << " " << c.port << "\n" << e.log() << server.log();
    if (!c.engine_says.empty()) {
      // A refused case must leave no header line in the server log, meaning the engine never
      // dialled.
      EXPECT_EQ(server.log().find("cmd="), std::string::npos) << "refused before dialling";
    }
  }
}

}  // namespace
}  // namespace vexlo::test
