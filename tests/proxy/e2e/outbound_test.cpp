// The direct outbound's PROXY header and fragmentation, and the block outbound's reply, seen
// by real peers (nginx, openssl s_server, tshark).
#include <gtest/gtest.h>

#include <sstream>

#include "fenk_engine.h"
#include "proxy/blackhole/handler.h"
#include "peers.h"
#include "raw_client.h"

namespace vexlo::test {
namespace {

std::vector<uint8_t> Socks5Connect(int port) {
  return {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
          static_cast<uint8_t>(port)};
}

TEST(Freedom, ProxyProtocolHeaderReadByNginx) {
  Nginx n = StartNginx();
  ASSERT_TRUE(n.ok);
  for (uint32_t version : {1u, 2u}) {
    FenkEngine e(EngineDoc().WithOutbound(R"({"protocol": "freedom", "settings": {"proxyProtocol": )" +
                                           std::to_string(version) + "}}"));
    ASSERT_TRUE(e.ok()) << e.log();
    auto r = run({"curl", "-sS", "--max-time", "30", "-w", " %{local_port}", "-x",
                  "socks5h://127.0.0.1:" + std::to_string(e.port()),
                  "http://127.0.0.1:" + std::to_string(n.pp_port) + "/"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Body "addr:port" (the client as the PROXY header named it), then curl's own port.
    std::istringstream in(r.out);
    std::string named, local_port;
    in >> named >> local_port;
    EXPECT_EQ(named, "127.0.0.1:" + local_port) << "version " << version << ": " << r.out;
  }
}

TEST(Blackhole, HttpResponseThenCloseAboutASecondLater) {
  FenkEngine e(EngineDoc().WithOutbound(R"({"protocol": "blackhole", "settings": {"response": {"type": "http"}}})"));
  ASSERT_TRUE(e.ok()) << e.log();
  RawClient c(e.port());
  ASSERT_TRUE(c.ok());
  c.Send(Socks5Connect(80));
  auto reply = c.Recv(12);
  ASSERT_EQ(reply.size(), 12u);
  auto response = c.Recv(proxy::blackhole::kHTTPResponse.size());
  EXPECT_EQ(std::string(response.begin(), response.end()), proxy::blackhole::kHTTPResponse);
  EXPECT_EQ(response.size(), 97u);
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  auto rest = c.RecvAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(rest.empty());
  // The connection is held open for a while (a lower bound only: load can only add time).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));

  // "none": closed without a byte.
  FenkEngine quiet(EngineDoc().WithOutbound(R"({"protocol": "blackhole"})"));
  ASSERT_TRUE(quiet.ok()) << quiet.log();
  RawClient q(quiet.port());
  q.Send(Socks5Connect(80));
  ASSERT_EQ(q.Recv(12).size(), 12u);
  bool quiet_closed = false;
  EXPECT_TRUE(q.RecvAll(&quiet_closed).empty());
  EXPECT_TRUE(quiet_closed);
}

// A capture on the loopback interface of one TCP port.
class Capture {
 public:
  Capture(const std::string& dir, int port) : file_(dir + "/capture.pcap"), log_(dir + "/tshark.log") {
    child_ = Child({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", file_}, {}, log_);
    ok_ = WaitUntil([&] { return ReadFile(log_).find("Capturing on") != std::string::npos; },
                     std::chrono::seconds(30));
  }
  bool ok() const { return ok_; }
  // Stops the capture; the fields of the client's TLS records towards `port`.
  std::vector<std::string> Records(int port, const std::string& fields) {
    // Let the last packets reach the file before stopping.
    WaitUntil([&] { return false; }, std::chrono::milliseconds(500));
    child_.stop(2);
    auto r = run({"tshark", "-r", file_, "-Y", "tcp.dstport==" + std::to_string(port) + " && tcp.len > 0", "-T",
                  "fields", "-e", "tcp.len", "-e", fields});
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l[0] >= '0' && l[0] <= '9') lines.push_back(l);  // tshark's notes are not data
    return lines;
  }

 private:
  std::string file_, log_;
  Child child_;
  bool ok_ = false;
};

std::vector<int> numbers(const std::string& s) {
  std::vector<int> out;
  std::string cur;
  for (char c : s + ",") {
    if (c >= '0' && c <= '9') {
      cur += c;
    } else if (!cur.empty()) {
      out.push_back(std::stoi(cur));
      cur.clear();
    }
  }
  return out;
}

TEST(Freedom, TlsHelloSplitIntoRecordsSeenByTshark) {
  TlsServer s;
  ASSERT_TRUE(s.ok);
  Capture cap(s.dir.path(), s.port);
  ASSERT_TRUE(cap.ok()) << "tshark cannot capture on lo";
  FenkEngine e(EngineDoc().WithOutbound(
      R"({"protocol": "freedom", "settings": {"fragment": {"packets": "tlshello", "length": "30-60", "interval": "0"}}})"));
  ASSERT_TRUE(e.ok()) << e.log();
  auto r = run({"curl", "-sS", "-k", "--max-time", "30", "-x", "socks5h://127.0.0.1:" + std::to_string(e.port()),
                "https://127.0.0.1:" + std::to_string(s.port) + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;  // the handshake succeeded
  auto lines = cap.Records(s.port, "tls.record.length");
  ASSERT_FALSE(lines.empty());
  // The first flight: one segment holding several records, each body at most 59 bytes.
  // "segment length, record lengths": drop the segment length.
  auto lengths = numbers(lines[0]);
  ASSERT_FALSE(lengths.empty());
  int segment = lengths.front();
  lengths.erase(lengths.begin());
  int total = 0;
  for (int len : lengths) total += len + 5;
  EXPECT_EQ(total, segment) << lines[0];
  EXPECT_GE(lengths.size(), 4u) << ::testing::PrintToString(lines);
  for (int len : lengths) EXPECT_LE(len, 59) << lines[0];
}

TEST(Freedom, FirstWriteCutIntoSegmentsSeenByTshark) {
  TlsServer s;
  ASSERT_TRUE(s.ok);
  Capture cap(s.dir.path(), s.port);
  ASSERT_TRUE(cap.ok()) << "tshark cannot capture on lo";
  FenkEngine e(EngineDoc().WithOutbound(
      R"({"protocol": "freedom", "settings": {"fragment": {"packets": "1-1", "length": "40-60", "interval": "5-10"}}})"));
  ASSERT_TRUE(e.ok()) << e.log();
  auto r = run({"curl", "-sS", "-k", "--max-time", "30", "-x", "socks5h://127.0.0.1:" + std::to_string(e.port()),
                "https://127.0.0.1:" + std::to_string(s.port) + "/"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;
  auto lines = cap.Records(s.port, "tls.record.content_type");
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  // The ClientHello leaves in segments of at most 59 bytes.
  for (size_t i = 0; i < 4; ++i) EXPECT_LE(numbers(lines[i]).front(), 59) << lines[i];
}

}  // namespace
}  // namespace vexlo::test
