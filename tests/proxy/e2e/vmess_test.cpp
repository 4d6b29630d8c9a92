// The VMess outbound of the real engine against our own VMess server (written from the wire
// format in Python): curl -> SOCKS inbound -> VMess outbound -> vmess_server.py -> nginx, and
// SOCKS UDP -> VMess (packet chunks or XUDP) -> a UDP echo.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sstream>
#include <string>

#include "fenk_engine.h"
#include "peers.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

const std::string kServer = ::vexlo::test::SourceDir() + "/tests/proxy/vmess/vmess_server.py";
const std::string kUdpClient = ::vexlo::test::SourceDir() + "/tests/proxy/e2e/socks_udp_client.py";
const std::string kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct VmessServer {
  TempDir dir;
  Child child;
  int port = 0;
  bool ok = false;
  VmessServer() {
    child = Child({"python3", kServer, dir / "port", dir / "log", kId});
    ok = WaitUntil([&] { return !ReadFile(dir / "port").empty(); });
    if (ok) port = std::stoi(ReadFile(dir / "port"));
  }
  std::string log() const { return ReadFile(dir / "log"); }
};

std::string outbound(int port, const std::string& id, const std::string& security, const std::string& experiments) {
  return R"({"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "users": [{"id": ")" + id + R"(", "security": ")" + security + R"(", "experiments": ")" + experiments +
         R"("}]}]}})";
}

std::string sh(const std::string& cmd) { return run({"sh", "-c", cmd}, {}, std::chrono::seconds(600)).out; }

// Every security with the options it brings (length masking, padding, authenticated length),
// over TCP both ways and over UDP as packet chunks (full cone off) and as XUDP.
TEST(VMess, EverySecurityAndOptionSetCarriesTcpAndUdp) {
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  VmessServer vs;
  ASSERT_TRUE(vs.ok) << "python3-cryptography is missing (scripts/setup.sh installs it)";
  const std::string body = n.www + "/vmess.bin";
  sh("head -c 8388608 /dev/urandom > " + body);
  const std::string sum = Sha256File(body);
  TempDir echo_dir;
  Child echo({"python3", kUdpClient, "echo-server", echo_dir / "port"});
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(echo_dir / "port").empty(); }));
  const std::string base = "http://127.0.0.1:" + std::to_string(n.port);

  struct Case {
    const char* security;
    const char* experiments;
    bool padding_env;
    int wire_security;
    const char* option;  // as the server logs it
    bool cleartext;      // warned about at load (no TLS underneath)
  } cases[] = {
      {"aes-128-gcm", "", false, 3, "0d", false},
      {"chacha20-poly1305", "", false, 4, "0d", false},
      {"aes-128-gcm", "AuthenticatedLength", false, 3, "1d", false},
      {"chacha20-poly1305", "AuthenticatedLength", false, 4, "1d", false},
      {"none", "", false, 5, "05", true},
      {"none", "", true, 5, "0d", true},
      {"zero", "", false, 5, "00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.security) + " " + c.experiments + (c.padding_env ? " padding" : ""));
    for (bool cone : {false, true}) {
      EngineDoc doc = EngineDoc().WithOutbound(outbound(vs.port, kId, c.security, c.experiments));
      if (c.padding_env) doc.WithEnv("FENK_VMESS_PADDING=1");
      if (!cone) doc.WithEnv("FENK_CONE_DISABLED=true");
      FenkEngine e(doc);
      ASSERT_TRUE(e.ok()) << e.log();
      EXPECT_NE(e.log().find("VMess (with no Forward Secrecy, etc.)"), std::string::npos) << e.log();
      EXPECT_EQ(e.log().find("over a transport without TLS") != std::string::npos, c.cleartext) << e.log();
      const std::string proxy = " -x socks5h://127.0.0.1:" + std::to_string(e.port()) + " ";
      auto udp = run({"python3", kUdpClient, "echo", std::to_string(e.port()), ReadFile(echo_dir / "port"), "1",
                      "1400", "4096"});
      EXPECT_EQ(udp.exit_code, 0) << udp.out << e.log() << vs.log();
      EXPECT_NE(udp.out.find("ok 4096"), std::string::npos) << udp.out;
      if (cone) continue;  // TCP once per case

      std::string down = sh("curl -sS --max-time 300" + proxy + base + "/vmess.bin | sha256sum");
      EXPECT_EQ(down.substr(0, 64), sum) << down << e.log() << vs.log();
      std::string stored = n.dir + "/uploads/upload/vmess.bin";
      std::string up = sh("curl -sS --max-time 300 -o /dev/null -w '%{http_code}' -T " + body + proxy + base +
                          "/upload/vmess.bin");
      EXPECT_TRUE(up == "201" || up == "204") << up << e.log() << vs.log();
      EXPECT_EQ(Sha256File(stored), sum);
      std::remove(stored.c_str());
    }
    // What the server saw (each connection logs when it ends): the security and options on
    // the wire; TCP request streams ended with their end marker (a raw body has none); padding
    // in the sealed securities. Plain UDP under "zero" keeps its packet chunks (option 01).
    const std::string want = "sec=" + std::to_string(c.wire_security) + " opt=" + c.option;
    const std::string want_udp = c.option == std::string("00") ? "sec=5 opt=01" : want;
    EXPECT_TRUE(WaitUntil([&] {
      const std::string log = vs.log();
      return log.find("cmd=1 " + want) != std::string::npos && log.find("cmd=3 " + want) != std::string::npos &&
             log.find("cmd=2 " + want_udp) != std::string::npos;
    })) << vs.log();
    std::istringstream lines(vs.log());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find("rejected"), std::string::npos) << line;
      EXPECT_EQ(line.find("error"), std::string::npos) << line;
      // Sealed securities pad every chunk with 0-63 random bytes: a chunk may draw 0, but not
      // three in a row.
      int chunks = 0, padded = 0;
      if (c.wire_security != 5 && RE2::PartialMatch(line, R"(chunks=(\d+) padded=(\d+))", &chunks, &padded) && chunks >= 3) {
        EXPECT_GT(padded, 0) << line;
      }
      if (line.rfind("cmd=1 ", 0) == 0) {
        EXPECT_NE(line.find(c.option == std::string("00") ? "end=0" : "end=1"), std::string::npos) << line;
      }
    }
    sh("rm -f " + vs.dir / "log");
  }
  std::remove(body.c_str());
}

// Security "zero" sends TCP payload raw, but datagrams over plain UDP (full cone off, so no
// XUDP) must keep their bounds: a burst of datagrams comes back as the same datagrams, none
// merged with another or cut. They travel as packet chunks; one too large for a chunk (more
// than 8190 bytes) is dropped whole, never delivered in pieces.
TEST(VMess, ZeroKeepsDatagramBoundsOverPlainUdp) {
  VmessServer vs;
  ASSERT_TRUE(vs.ok) << "python3-cryptography is missing (scripts/setup.sh installs it)";
  TempDir echo_dir;
  Child echo({"python3", kUdpClient, "echo-server", echo_dir / "port"});
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(echo_dir / "port").empty(); }));
  {
    FenkEngine e(EngineDoc().WithOutbound(outbound(vs.port, kId, "zero", "")).WithEnv("FENK_CONE_DISABLED=true"));
    ASSERT_TRUE(e.ok()) << e.log();
    auto r = run({"python3", kUdpClient, "burst", std::to_string(e.port()), ReadFile(echo_dir / "port"), "3", "1",
                  "1000", "8000", "8193", "16000"});
    EXPECT_EQ(r.exit_code, 0) << r.out << e.log() << vs.log();
    for (const char* size : {"1", "1000", "8000"})
      EXPECT_NE(r.out.find(std::string("whole ") + size + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("broken"), std::string::npos) << r.out;
  }
  // The engine has gone: the server logs the session, plain UDP with chunks and security none.
  EXPECT_TRUE(WaitUntil([&] { return vs.log().find("cmd=2 sec=5 opt=01") != std::string::npos; })) << vs.log();
}

// A user ID the server does not know: the server refuses the header, the engine reports the
// failed response and goes on serving; the right ID works through the same server.
TEST(VMess, WrongIdIsRefusedAndReported) {
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  VmessServer vs;
  ASSERT_TRUE(vs.ok);
  FenkEngine wrong(EngineDoc()
                       .WithOutbound(outbound(vs.port, "00000000-0000-4000-8000-000000000001", "aes-128-gcm", ""))
                       .WithLoglevel("info"));
  FenkEngine right(EngineDoc().WithOutbound(outbound(vs.port, kId, "aes-128-gcm", "")));
  ASSERT_TRUE(wrong.ok() && right.ok()) << wrong.log() << right.log();
  const std::string url = "http://127.0.0.1:" + std::to_string(n.port) + "/index.html";
  auto r = run({"curl", "-sS", "--max-time", "20", "-x", "socks5h://127.0.0.1:" + std::to_string(wrong.port()), url});
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out.find("hello from nginx"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return vs.log().find("rejected auth id") != std::string::npos; })) << vs.log();
  EXPECT_TRUE(WaitUntil([&] { return wrong.log().find("failed to read header") != std::string::npos; })) << wrong.log();
  EXPECT_TRUE(wrong.running());
  auto ok = run({"curl", "-sS", "--max-time", "60", "-x", "socks5h://127.0.0.1:" + std::to_string(right.port()), url});
  EXPECT_EQ(ok.out, "hello from nginx\n") << right.log() << vs.log();
}

}  // namespace
}  // namespace vexlo::test
