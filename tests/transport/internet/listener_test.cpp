// Listening: TCP, UNIX sockets with their lock file and permission, PROXY protocol headers.
#include "transport/internet/tcp_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "support/engine.h"
#include "support/sockets.h"
#include "support/subprocess.h"
#include "transport/internet/tcp/config.h"

using namespace vexlo;
using namespace vexlo::common::net;
using namespace vexlo::transport::internet;

namespace {

// Echoes every connection and remembers where each came from.
struct EchoServer {
  // Guards both lists, since handlers append to them while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> remotes;
  std::vector<std::string> locals;

  // The coroutine records both ends before its first read, so a connection counts as seen even if
  // the peer sends nothing; it then writes each read back in full until a read or write fails, and
  // closes.
  ConnHandler handler() {
    return [this](std::shared_ptr<stat::Connection> conn) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        remotes.push_back(conn->RemoteAddr().String());
        locals.push_back(conn->LocalAddr().String());
      }
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto r = co_await conn->Read(buf);
        if (r.err) break;
        auto w = co_await conn->Write(std::span(buf.data(), r.n));
        if (w.err) break;
      }
      (void)conn->Close();
    };
  }
  // Returns copies taken under the lock, so the test can compare them while handlers may still be
  // running.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return remotes;
  }
  std::vector<std::string> seen_locals() {
    std::lock_guard lock(mu);
    return locals;
  }
};

// Returns a connected blocking socket, or -1 after closing it when connect fails.
int ConnectTo(const sockaddr* sa, socklen_t len) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM, 0);
  if (::connect(fd, sa, len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectTcp(Port port) { return test::ConnectLoopback(port); }

// A leading '@' names an abstract socket: its first byte becomes NUL and the length counts exactly
// the path's bytes with no terminator, so "@vexlo-test-42" gives offsetof plus 14.
int ConnectUnix(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (path[0] == '@') a.sun_path[0] = 0;
  return ConnectTo(reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
}

// Sends once, then reads until at least want bytes arrive or the peer closes or errors; it can
// return fewer, so a dropped connection asked for 1 byte yields "".
std::string exchange(int fd, const std::string& out, size_t want) {
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  while (in.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

// Starts from the default config ToMemoryStreamConfig gives for nullptr and turns on accepting
// PROXY headers in its TCP settings.
std::shared_ptr<MemoryStreamConfig> WithProxyProtocol() {
  auto c = ToMemoryStreamConfig(nullptr).value();
  transport::internet::tcp::Config tcp;
  tcp.accept_proxy_protocol = true;
  c->protocol_settings = common::serial::AnyRecord(tcp);
  return c;
}

}  // namespace

TEST(ListenTCP, AcceptsAndCloses) {
  test::RegisterEngine();
  EchoServer echo;
  // Port 0 lets the system pick a free port, which Addr() then reports; the domain "localhost" is
  // allowed and comes back as LocalHostIP.
  auto l = ListenTCP({}, DomainAddress("localhost"), 0, nullptr, echo.handler());
  ASSERT_TRUE(l) << l.error().String();
  const Port port = (*l)->Addr().port;
  EXPECT_EQ((*l)->Addr().address, LocalHostIP());
  int fd = ConnectTcp(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, "ping", 4), "ping");
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The client's own port, read from its socket, is the remote port the handler must have
  // recorded.
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  ::close(fd);
  EXPECT_EQ(echo.seen(), std::vector<std::string>{"tcp:127.0.0.1:" + std::to_string(ntohs(local.sin_port))});

  // Close reports success as a falsy value, and afterwards connecting to the port fails.
  EXPECT_FALSE((*l)->Close());
  EXPECT_LT(ConnectTcp(port), 0);  // nothing listens any more

  // Any other domain is refused before binding, and an unregistered protocol name is refused by
  // name.
  auto domain = ListenTCP({}, DomainAddress("example.test"), 80, nullptr, echo.handler());
  ASSERT_FALSE(domain);
  EXPECT_EQ(domain.error().Message(), "domain address is not allowed for listening: example.test");
  auto config = ToMemoryStreamConfig(nullptr).value();
  config->protocol_name = "carrier-pigeon";
  auto unknown = ListenTCP({}, LocalHostIP(), 0, config, echo.handler());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "carrier-pigeon listener not registered.");
  // A port in use: the system's refusal, wrapped.
  auto first = ListenTCP({}, LocalHostIP(), 0, nullptr, echo.handler());
  ASSERT_TRUE(first);
  // Binding the port the first listener holds fails, and the error chains the listener's message
  // over the TCP layer's.
  auto second = ListenTCP({}, LocalHostIP(), (*first)->Addr().port, nullptr, echo.handler());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().String().find("failed to listen on address: 127.0.0.1:" + std::to_string((*first)->Addr().port) +
                                         " > transport/internet/tcp: failed to listen TCP on"),
            std::string::npos)
      << second.error().String();
  (void)(*first)->Close();
}

// The accepted connection's two ends are the client's ends seen from the other side, for a
// specific listening address (taken from the listener) and a wildcard one (asked of the
// system), over IPv4 and IPv6.
TEST(ListenTCP, AcceptedConnectionsKnowBothEnds) {
  test::RegisterEngine();
  struct Case {
    const char* listen;
    int family;
    const char* connect;
  };
  // In the wildcard cases the client connects through loopback of the same family, so the local
  // end the handler saw must come from the accepted socket, not from the listening address.
  for (const Case& c : {Case{"127.0.0.1", AF_INET, "127.0.0.1"}, Case{"0.0.0.0", AF_INET, "127.0.0.1"},
                        Case{"::1", AF_INET6, "::1"}, Case{"::", AF_INET6, "::1"}}) {
    SCOPED_TRACE(c.listen);
    EchoServer echo;
    auto l = ListenTCP({}, ParseAddress(c.listen), 0, nullptr, echo.handler());
    ASSERT_TRUE(l) << l.error().String();
    sockaddr_storage to{};
    // Set in both branches below, to the size of that family's address structure.
    socklen_t to_len;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons((*l)->Addr().port);
      inet_pton(AF_INET, c.connect, &a->sin_addr);
      to_len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons((*l)->Addr().port);
      inet_pton(AF_INET6, c.connect, &a->sin6_addr);
      to_len = sizeof(sockaddr_in6);
    }
    int fd = ConnectTo(reinterpret_cast<sockaddr*>(&to), to_len);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, "ping", 4), "ping");
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    // The client's own end is the server's remote end and the client's peer is the server's local
    // end, so the handler's two lists must match them crosswise.
    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len);
    getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len);
    ::close(fd);
    auto client = DestinationFromAddr(reinterpret_cast<sockaddr*>(&mine), mine_len, Network::TCP);
    auto server = DestinationFromAddr(reinterpret_cast<sockaddr*>(&theirs), theirs_len, Network::TCP);
    ASSERT_TRUE(client && server);
    EXPECT_EQ(echo.seen(), std::vector<std::string>{client->String()});
    EXPECT_EQ(echo.seen_locals(), std::vector<std::string>{server->String()});
    EXPECT_FALSE((*l)->Close());
  }
}

TEST(ListenTCP, UnixSocketsWithLockFileAndPermission) {
  test::RegisterEngine();
  EchoServer echo;
  auto dir = test::MakeTempDir();
  const std::string path = dir + "/in.sock";
  // A ",0620" suffix sets the socket file's mode, and a ".lock" file is created beside the socket.
  auto l = ListenUnix({}, path + ",0620", nullptr, echo.handler());
  ASSERT_TRUE(l) << l.error().String();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, leaving permission and special bits to compare.
  EXPECT_EQ(st.st_mode & 07777, 0620u);
  EXPECT_EQ(::access((path + ".lock").c_str(), F_OK), 0);
  int fd = ConnectUnix(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, "over unix", 9), "over unix");
  ::close(fd);

  // The lock keeps a second listener off the path.
  auto again = ListenUnix({}, path, nullptr, echo.handler());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().String().find(path + " is already served by another running process"), std::string::npos)
      << again.error().String();

  // Closing removes both the socket file and its lock file.
  EXPECT_FALSE((*l)->Close());
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_NE(::access((path + ".lock").c_str(), F_OK), 0);

  // A socket file left behind by a dead process is replaced; any other file is left alone.
  int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  // Binding and then closing leaves a socket file with nobody listening, which the next listen
  // must replace.
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(dead);
  auto relisten = ListenUnix({}, path, nullptr, echo.handler());
  ASSERT_TRUE(relisten) << relisten.error().String();
  (void)(*relisten)->Close();
  // A regular file at the path makes listening fail without touching its content.
  test::WriteFile(path, "keep me");
  auto plain = ListenUnix({}, path, nullptr, echo.handler());
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().String().find(path + " exists and is not a socket"), std::string::npos);
  EXPECT_EQ(test::ReadFile(path), "keep me");
  ::unlink(path.c_str());
  // The lock file is never followed through a link.
  ::unlink((path + ".lock").c_str());
  // The lock path becomes a symlink to a missing file; listening must fail without creating the
  // target.
  ASSERT_EQ(::symlink((dir + "/victim").c_str(), (path + ".lock").c_str()), 0);
  EXPECT_FALSE(ListenUnix({}, path, nullptr, echo.handler()));
  EXPECT_FALSE(test::exists(dir + "/victim"));
  ::unlink((path + ".lock").c_str());

  // Text after the comma that does not parse as a permission is refused.
  auto bad = ListenUnix({}, path + ",9z", nullptr, echo.handler());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().String().find("failed to parse permission: 9z"), std::string::npos);

  // An abstract socket has neither lock file nor permission.
  const std::string abstract = "@vexlo-test-" + std::to_string(getpid());
  // Abstract names live in no directory, so the pid keeps concurrent test processes from
  // colliding.
  auto a = ListenUnix({}, abstract, nullptr, echo.handler());
  ASSERT_TRUE(a) << a.error().String();
  fd = ConnectUnix(abstract);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, "abstract", 8), "abstract");
  ::close(fd);
  (void)(*a)->Close();
}

TEST(ListenTCP, ProxyProtocolHeaders) {
  test::RegisterEngine();
  EchoServer echo;
  // With WithProxyProtocol the listener needs a valid header before a connection reaches the
  // handler.
  auto l = ListenTCP({}, LocalHostIP(), 0, WithProxyProtocol(), echo.handler());
  ASSERT_TRUE(l) << l.error().String();
  const Port port = (*l)->Addr().port;

  // Header and payload in one write: the header is consumed, its source becomes the remote
  // address, and the payload follows unchanged.
  int fd = ConnectTcp(port);
  ASSERT_GE(fd, 0);
  // The header is 42 bytes plus its line end; only the 5 payload bytes come back, since the header
  // is consumed before echoing.
  EXPECT_EQ(exchange(fd, "PROXY TCP4 198.51.100.7 127.0.0.1 5555 80\r\nhello", 5), "hello");
  ::close(fd);

  // A connection without a header is dropped.
  fd = ConnectTcp(port);
  ASSERT_GE(fd, 0);
  // The listener closes this connection, exchange sees end of stream and returns "", and the
  // handler never runs, so nothing is added to seen.
  EXPECT_EQ(exchange(fd, "GET / HTTP/1.0\r\n\r\n", 1), "");
  ::close(fd);

  // curl as an independent sender of the header (version 1).
  // (The echo server answers with the request itself, which curl does not take for a
  // response; what counts is that the header was accepted.)
  const bool curl = test::HaveProgram("curl");
  if (curl)
    test::run({"curl", "-s", "--max-time", "10", "--haproxy-protocol", "-o", "/dev/null",
               "http://127.0.0.1:" + std::to_string(port) + "/"});
  auto seen = echo.seen();
  // One entry for the first connection plus one for curl when it ran; the headerless connection
  // leaves none.
  ASSERT_EQ(seen.size(), curl ? 2u : 1u);
  EXPECT_EQ(seen[0], "tcp:198.51.100.7:5555");
  if (curl) {
    // rfind at position 0 tests a prefix: curl names its own loopback address as source, with a
    // port not known here.
    EXPECT_EQ(seen[1].rfind("tcp:127.0.0.1:", 0), 0u) << seen[1];
  }
  (void)(*l)->Close();
}
