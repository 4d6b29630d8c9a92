/*
 * Tests PROXY protocol header handling: ParseProxyHeader against a table of version 1 text and
 * version 2 binary headers, WriteProxyHeader by parsing its own output back, and both against real
 * peers, with curl as a sender and nginx as a receiver. A parse result carries a status (ok, need
 * more, invalid), the number of bytes the header took, and, when the header has them, source and
 * destination. Plain blocking socket helpers talk to those peers outside the library.
 */
#include "transport/internet/proxy_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/subprocess.h"

using namespace vexlo;
using namespace vexlo::common::net;
using namespace vexlo::transport::internet;

namespace {

// Views a string's bytes unchanged, embedded NULs included.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Builds a version 2 header: the fixed 12-byte signature, the version/command and family bytes as
// given, the body length as two bytes with the high byte first, then the body, so a 12-byte body
// gives 28 bytes.
std::string v2(uint8_t ver_cmd, uint8_t fam, std::string body) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(ver_cmd);
  h += static_cast<char>(fam);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xff);
  return h + body;
}

// Plain blocking TCP helpers for talking to real peers.
int ListenLocal(int* port) {
  // Binds loopback on port 0 so the system picks a free port, then reads it back into *port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Returns a socket connected to that loopback port, or -1 after closing it when connect fails.
int ConnectLocal(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(ProxyProtocol, ParseTable) {
  using S = ProxyParseResult;
  std::string v4addr("\xc0\x00\x02\x01\xc6\x33\x64\x02\x04\xd2\x01\xbb", 12);
  std::string tlv("\x04\x00\x02zz", 5);  // an extension after the addresses is skipped
  std::string v6addr(36, '\0');
  v6addr[15] = 1;
  v6addr[31] = 2;
  v6addr[32] = 0x30;
  v6addr[33] = 0x39;
  v6addr[35] = 80;
  // consumed counts only header bytes: the first row's header line is 44 bytes, leaving "GET" for
  // the payload, and version 2 rows take 16 bytes plus the body, so 28, 33 with the 5-byte
  // extension, 52, and 16 for an empty body. UNKNOWN parses with no addresses even when addresses
  // follow; a cut-off header waits for more, but a v1 line running 200 bytes without ending is
  // refused.
  struct Case { std::string in; S::Status status; size_t consumed; const char* src; const char* dst; } cases[] = {
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1234 443\r\nGET", S::kOk, 44, "tcp:192.0.2.1:1234", "tcp:198.51.100.2:443"},
      {"PROXY TCP6 2001:db8::1 ::1 1 2\r\n", S::kOk, 32, "tcp:[2001:db8::1]:1", "tcp:[::1]:2"},
      {"PROXY UNKNOWN\r\n", S::kOk, 15, "", ""},
      {"PROXY UNKNOWN ffff::1 ::1 1 2\r\n", S::kOk, 31, "", ""},
      {"PROX", S::kNeedMore, 0, "", ""},
      {"PROXY TCP4 192.0.2.1", S::kNeedMore, 0, "", ""},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 1234 65536\r\n", S::kInvalid, 0, "", ""},
      {"PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n", S::kInvalid, 0, "", ""},
      {"PROXY TCP4 1.2.3 198.51.100.2 1 2\r\n", S::kInvalid, 0, "", ""},
      {"PROXY " + std::string(200, 'x'), S::kInvalid, 0, "", ""},
      {"GET / HTTP/1.1\r\n", S::kInvalid, 0, "", ""},
      {v2(0x21, 0x11, v4addr), S::kOk, 28, "tcp:192.0.2.1:1234", "tcp:198.51.100.2:443"},
      {v2(0x21, 0x12, v4addr + tlv), S::kOk, 33, "udp:192.0.2.1:1234", "udp:198.51.100.2:443"},
      {v2(0x21, 0x21, v6addr), S::kOk, 52, "tcp:[::1]:12345", "tcp:[::2]:80"},
      {v2(0x20, 0x00, ""), S::kOk, 16, "", ""},
      {v2(0x21, 0x11, v4addr).substr(0, 20), S::kNeedMore, 0, "", ""},
      {std::string("\r\n\r\n\0\r", 6), S::kNeedMore, 0, "", ""},
      {v2(0x31, 0x11, v4addr), S::kInvalid, 0, "", ""},
      {v2(0x21, 0x11, "abc"), S::kInvalid, 0, "", ""},
      {v2(0x21, 0x11, std::string(5000, 'a')), S::kInvalid, 0, "", ""},
  };
  for (auto& c : cases) {
    auto r = ParseProxyHeader(bytes(c.in));
    EXPECT_EQ(r.status, c.status) << c.in;
    // Byte count and addresses are checked only for ok results; an empty src in a row means the
    // header must carry no addresses.
    if (r.status != S::kOk) continue;
    EXPECT_EQ(r.consumed, c.consumed) << c.in;
    EXPECT_EQ(r.header.has_addresses, *c.src != 0) << c.in;
    if (r.header.has_addresses) {
      EXPECT_EQ(r.header.source.String(), c.src);
      EXPECT_EQ(r.header.destination.String(), c.dst);
    }
  }
}

TEST(ProxyProtocol, WriterRoundTrips) {
  struct Case { Destination src, dst; } cases[] = {
      {TCPDestination(ParseAddress("192.0.2.1"), 1234), TCPDestination(ParseAddress("198.51.100.2"), 443)},
      {TCPDestination(ParseAddress("2001:db8::1"), 5), TCPDestination(ParseAddress("::1"), 6)},
  };
  // For each version the parse must consume the whole output and give back the version and both
  // ends exactly.
  for (int version : {1, 2}) {
    for (auto& c : cases) {
      std::vector<uint8_t> out;
      WriteProxyHeader(version, c.src, c.dst, out);
      auto r = ParseProxyHeader(out);
      ASSERT_EQ(r.status, ProxyParseResult::kOk);
      EXPECT_EQ(r.consumed, out.size());
      EXPECT_EQ(r.header.version, version);
      EXPECT_EQ(r.header.source, c.src);
      EXPECT_EQ(r.header.destination, c.dst);
    }
    std::vector<uint8_t> out;
    // A domain source cannot be written as an address, yet the output still parses as ok, just
    // without addresses.
    WriteProxyHeader(version, TCPDestination(DomainAddress("a.test"), 1), TCPDestination(LocalHostIP(), 2), out);
    auto r = ParseProxyHeader(out);
    ASSERT_EQ(r.status, ProxyParseResult::kOk);
    EXPECT_FALSE(r.header.has_addresses);
  }
}

TEST(ProxyProtocol, ReadsCurlsHeader) {
  ASSERT_TRUE(test::HaveProgram("curl")) << "curl missing: run scripts/setup.sh";
  int port = 0;
  int lfd = ListenLocal(&port);
  // curl runs on its own thread because it blocks until this side closes; -m 3 caps its wait,
  // since no response is ever sent.
  std::thread client([port] {
    test::run({"curl", "-s", "-m", "3", "--haproxy-protocol", "http://127.0.0.1:" + std::to_string(port) + "/"});
  });
  int fd = accept(lfd, nullptr, nullptr);
  std::string got;
  char buf[512];
  ssize_t n;
  while (got.find("\r\n\r\n") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0) got.append(buf, n);
  close(fd);
  close(lfd);
  client.join();
  auto r = ParseProxyHeader(bytes(got));
  ASSERT_EQ(r.status, ProxyParseResult::kOk) << got;
  EXPECT_EQ(r.header.source.address, LocalHostIP());
  EXPECT_EQ(r.header.destination.port, port);
  // The HTTP request must begin right after the bytes the parser consumed.
  EXPECT_EQ(got.substr(r.consumed, 5), "GET /");
}

TEST(ProxyProtocol, NginxReadsOurHeader) {
  ASSERT_TRUE(test::HaveProgram("nginx")) << "nginx missing: run scripts/setup.sh";
  auto dir = test::MakeTempDir();
  int port = test::FreeTcpPort();
  // A single foreground nginx whose listener requires PROXY headers and whose access log records
  // only the header's source address and port.
  test::WriteFile(dir + "/nginx.conf",
                   "worker_processes 1; pid " + dir + "/nginx.pid; error_log " + dir + "/error.log; daemon off;\n"
                   "events {}\nhttp { log_format pp '$proxy_protocol_addr:$proxy_protocol_port'; access_log " + dir +
                       "/access.log pp;\n server { listen 127.0.0.1:" + std::to_string(port) +
                       " proxy_protocol; location / { return 200 ok; } } }\n");
  test::Child nginx({"nginx", "-c", dir + "/nginx.conf", "-p", dir});
  // Waits until nginx accepts connections before sending anything.
  ASSERT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", port); }));
  const std::pair<int, const char*> sends[] = {{1, "192.0.2.7"}, {2, "2001:db8::7"}};
  for (auto [version, ip] : sends) {
    std::vector<uint8_t> hdr;
    WriteProxyHeader(version, TCPDestination(ParseAddress(ip), 4000 + version), TCPDestination(LocalHostIP(), 80), hdr);
    // For the IPv6 source the header is rewritten with an IPv6 destination, so both ends share one
    // family.
    if (std::string(ip).find(':') != std::string::npos) {
      hdr.clear();
      WriteProxyHeader(version, TCPDestination(ParseAddress(ip), 4000 + version), TCPDestination(ParseAddress("::1"), 80),
                       hdr);
    }
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    hdr.insert(hdr.end(), req.begin(), req.end());
    int fd = ConnectLocal(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, hdr.data(), hdr.size()), static_cast<ssize_t>(hdr.size()));
    std::string resp;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) resp.append(buf, n);
    close(fd);
    EXPECT_NE(resp.find("200 OK"), std::string::npos) << resp;
  }
  // Waits for the last entry to reach the log before comparing the whole file; source ports are
  // 4000 plus the version, hence 4001 and 4002.
  ASSERT_TRUE(test::WaitUntil([&] { return test::ReadFile(dir + "/access.log").find("2001:db8::7") != std::string::npos; }));
  EXPECT_EQ(test::ReadFile(dir + "/access.log"), "192.0.2.7:4001\n2001:db8::7:4002\n");
}
