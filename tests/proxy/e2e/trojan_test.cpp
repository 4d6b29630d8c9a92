// The Trojan outbound of the real engine against the real trojan server over TLS 1.3:
// curl -> SOCKS inbound -> our outbound -> trojan -> nginx (and a UDP echo). trojan takes the
// request header from its first read only, and sends traffic that fails it to its fallback
// (a second nginx site that names itself).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "fenk_engine.h"
#include "peers.h"
#include "support/sockets.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

const std::string kUdpClient = ::vexlo::test::SourceDir() + "/tests/proxy/e2e/socks_udp_client.py";

struct TrojanServer {
  TempDir dir;
  int port = FreeTcpPort();
  Child child;
  bool ok = false;
  // Unauthenticated traffic goes to 127.0.0.1:`fallback_port`.
  TrojanServer(const std::string& password, int fallback_port) {
    if (!HaveProgram("trojan") || !MakeCert(dir.path())) return;
    WriteFile(dir / "server.json",
              R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" + std::to_string(port) +
                  R"(, "remote_addr": "127.0.0.1", "remote_port": )" + std::to_string(fallback_port) +
                  R"(, "password": [")" + password + R"("], "log_level": 1, "ssl": {"cert": ")" + dir / "cert.pem" +
                  R"(", "key": ")" + dir / "key.pem" + R"(", "alpn": ["http/1.1"]}, "tcp": {"no_delay": true}})");
    child = Child({"trojan", "-c", dir / "server.json"}, {}, dir / "trojan.log");
    ok = WaitUntil([&] { return TcpPortOpen("127.0.0.1", port); });
  }
  std::string log() const { return ReadFile(dir / "trojan.log"); }
};

std::string Outbound(int port, const std::string& password, const std::string& cert) {
  return R"({"protocol": "trojan", "settings": {"address": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "password": ")" + password +
         R"("}, "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": {"serverName": "test.example",
         "minVersion": "1.3", "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificateFile": ")" +
         cert + R"("}]}}})";
}

// Captures the client's side of the connections to `port` while alive.
struct Capture {
  TempDir dir;
  int port;
  Child tshark;
  bool ok = false;
  explicit Capture(int p) : port(p) {
    // -P -l prints a line per packet as it is written: a probe connection shows that the
    // capture really runs before the test's traffic starts ("Capturing on" comes earlier).
    tshark = Child({"tshark", "-i", "lo", "-l", "-P", "-f", "tcp dst port " + std::to_string(port), "-w",
                    dir / "c.pcap"},
                   {}, dir / "tshark.log");
    ok = WaitUntil([&] {
      int fd = ConnectLoopback(static_cast<uint16_t>(port));
      if (fd >= 0) ::close(fd);
      return WaitUntil([&] { return ReadFile(dir / "tshark.log").find(" TCP ") != std::string::npos; },
                        std::chrono::milliseconds(500));
    });
  }
  // The length of each TLS record the client sent after its Finished, in order (the header
  // alone makes 56 + 2 + 1 + 7 + 2 = 68 bytes, 85 with the record's type and tag).
  std::vector<int> DataRecords() {
    WaitUntil([] { return false; }, std::chrono::milliseconds(700));  // the last packets reach the file
    tshark.stop(2);
    auto r = run({"tshark", "-r", dir / "c.pcap", "-Y", "tls", "-T", "fields", "-e", "tls.record.length"});
    std::vector<int> all;
    std::string field;
    for (char c : r.out + "\n") {
      if (c == ',' || c == '\n') {
        if (!field.empty() && field != "1") all.push_back(std::stoi(field));  // 1: ChangeCipherSpec
        field.clear();
      } else if (c >= '0' && c <= '9') {
        field += c;
      }
    }
    // ClientHello, Finished, then data.
    return all.size() > 2 ? std::vector<int>(all.begin() + 2, all.end()) : std::vector<int>{};
  }
};

std::string sh(const std::string& cmd, int timeout_s = 600) {
  return run({"sh", "-c", cmd}, {}, std::chrono::seconds(timeout_s)).out;
}

// Through trojan to nginx and back: a 64 MiB body both ways, 200 connections at once, and UDP
// datagrams up to 8000 bytes.
TEST(Trojan, TcpBothWaysManyConnectionsAndUdpOverTls13) {
  ASSERT_TRUE(HaveProgram("trojan")) << "trojan is missing (scripts/setup.sh installs it)";
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  TrojanServer t("trojan pass", n.port);
  ASSERT_TRUE(t.ok) << t.log();
  FenkEngine e(EngineDoc().WithOutbound(Outbound(t.port, "trojan pass", t.dir / "cert.pem")));
  ASSERT_TRUE(e.ok()) << e.log();
  const std::string proxy = " -x socks5h://127.0.0.1:" + std::to_string(e.port()) + " ";
  const std::string base = "http://127.0.0.1:" + std::to_string(n.port);

  const std::string body = n.www + "/body.bin";
  sh("head -c 67108864 /dev/urandom > " + body);
  const std::string sum = Sha256File(body);
  std::string down = sh("curl -sS --max-time 500" + proxy + base + "/body.bin | sha256sum");
  EXPECT_EQ(down.substr(0, 64), sum) << down << e.log() << t.log();
  std::string up = sh("curl -sS --max-time 500 -o /dev/null -w '%{http_code}' -T " + body + proxy + base +
                      "/upload/t.bin");
  EXPECT_TRUE(up == "201" || up == "204") << up << e.log();
  EXPECT_EQ(Sha256File(n.dir + "/uploads/upload/t.bin"), sum);
  std::remove((n.dir + "/uploads/upload/t.bin").c_str());
  std::remove(body.c_str());

  std::string codes = sh("curl -sS -Z --parallel-max 200 --max-time 300 -o /dev/null -w '%{http_code}\\n'" + proxy +
                         "'" + base + "/index.html?[1-200]' 2>/dev/null | grep -c '^200$'");
  EXPECT_EQ(codes, "200\n") << e.log();

  TempDir echo_dir;
  Child echo({"python3", kUdpClient, "echo-server", echo_dir / "port"});
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(echo_dir / "port").empty(); }));
  auto udp = run({"python3", kUdpClient, "echo", std::to_string(e.port()), ReadFile(echo_dir / "port"), "1", "1400",
                  "4096", "8000"});
  EXPECT_EQ(udp.exit_code, 0) << udp.out << e.log() << t.log();
  EXPECT_NE(udp.out.find("ok 8000"), std::string::npos) << udp.out;
}

// A wrong password is not refused by trojan: the whole stream goes to the fallback site, whose
// page the client then sees.
TEST(Trojan, WrongPasswordEndsAtTheFallbackSite) {
  ASSERT_TRUE(HaveProgram("trojan")) << "trojan is missing (scripts/setup.sh installs it)";
  Nginx target = StartNginx();
  Nginx fallback = StartNginx();
  ASSERT_TRUE(target.ok && fallback.ok);
  // nginx answers the stray header line with 400.
  TrojanServer t("right", fallback.port);
  ASSERT_TRUE(t.ok) << t.log();
  FenkEngine wrong(EngineDoc().WithOutbound(Outbound(t.port, "wrong", t.dir / "cert.pem")));
  FenkEngine right(EngineDoc().WithOutbound(Outbound(t.port, "right", t.dir / "cert.pem")));
  ASSERT_TRUE(wrong.ok() && right.ok()) << wrong.log() << right.log();
  const std::string url = "http://127.0.0.1:" + std::to_string(target.port) + "/index.html";

  auto r = run({"curl", "-sS", "--max-time", "30", "-x", "socks5h://127.0.0.1:" + std::to_string(wrong.port()), url});
  EXPECT_NE(r.out.find("400 Bad Request"), std::string::npos) << r.out << wrong.log();
  EXPECT_EQ(r.out.find("hello from nginx"), std::string::npos) << r.out;
  // The fallback saw our header line as its request; the target saw nothing.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(fallback.dir + "/access.log").find("\" 400 ") != std::string::npos; }));
  EXPECT_EQ(ReadFile(target.dir + "/access.log"), "");
  EXPECT_TRUE(wrong.running());

  auto ok = run({"curl", "-sS", "--max-time", "60", "-x", "socks5h://127.0.0.1:" + std::to_string(right.port()), url});
  EXPECT_EQ(ok.out, "hello from nginx\n") << right.log() << t.log();
}

// A server that speaks first: no payload comes from the client, so after 100 ms the header
// leaves alone and trojan connects.
TEST(Trojan, HeaderLeavesAloneWhenTheClientIsSilent) {
  ASSERT_TRUE(HaveProgram("trojan")) << "trojan is missing (scripts/setup.sh installs it)";
  Nginx fallback = StartNginx();
  BannerServer banner;
  ASSERT_TRUE(fallback.ok && banner.ok);
  TrojanServer t("pw", fallback.port);
  ASSERT_TRUE(t.ok) << t.log();
  FenkEngine e(EngineDoc().WithOutbound(Outbound(t.port, "pw", t.dir / "cert.pem")));
  ASSERT_TRUE(e.ok()) << e.log();
  ASSERT_TRUE(HaveProgram("tshark"));
  Capture cap(t.port);
  ASSERT_TRUE(cap.ok);
  EXPECT_EQ(ReadFirstThroughSocks(e.port(), banner.port), "banner\n") << e.log() << t.log();
  auto records = cap.DataRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], 85);
}

// trojan reads the header from its first read only: the header and the first payload leave
// in one TLS record (the header, a known request and the record's 17 bytes).
TEST(Trojan, HeaderAndFirstPayloadShareOneRecord) {
  ASSERT_TRUE(HaveProgram("trojan")) << "trojan is missing (scripts/setup.sh installs it)";
  ASSERT_TRUE(HaveProgram("tshark"));
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  TrojanServer t("pw", n.port);
  ASSERT_TRUE(t.ok) << t.log();
  FenkEngine e(EngineDoc().WithOutbound(Outbound(t.port, "pw", t.dir / "cert.pem")));
  ASSERT_TRUE(e.ok()) << e.log();
  Capture cap(t.port);
  ASSERT_TRUE(cap.ok);
  const std::string request = "GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n";
  auto r = run({"sh", "-c", "printf '" + std::string("GET /index.html HTTP/1.0\\r\\nHost: x\\r\\n\\r\\n") +
                                "' | curl -sS --max-time 30 -x socks5h://127.0.0.1:" + std::to_string(e.port()) +
                                " telnet://127.0.0.1:" + std::to_string(n.port)});
  EXPECT_NE(r.out.find("hello from nginx"), std::string::npos) << r.out << e.log() << t.log();
  auto records = cap.DataRecords();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0], static_cast<int>(68 + request.size() + 17));
}

}  // namespace
}  // namespace vexlo::test
