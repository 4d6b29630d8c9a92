// Zero-copy relaying between two sockets through a kernel pipe.
#include "common/buf/splice.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/net/socket_conn.h"
#include "support/engine.h"
#include "support/sockets.h"

using namespace vexlo;

namespace {

// Two ends of one loopback TCP connection.
std::pair<int, int> TcpPair() {
  uint16_t port = 0;
  int l = test::ListenLoopback(&port);
  int a = test::ConnectLoopback(port);
  int b = ::accept(l, nullptr, nullptr);
  ::close(l);
  return {a, b};
}

void SendAll(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd) {
  std::string in;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  return in;
}

}  // namespace

// A copy that fails while its pipe still holds bytes must not hand those bytes to the next
// copy on the same thread; a copy that ends cleanly relays everything up to the source's end.
TEST(SpliceCopy, EndsAtTheSourceAndNeverLeaksAFailedCopysBytes) {
  const std::string first(256 * 1024, 'A');
  std::string second;
  for (int i = 0; second.size() < 300 * 1024; ++i) second += std::to_string(i) + ",";

  auto [src1, src1_peer] = TcpPair();
  auto [dst1, dst1_peer] = TcpPair();
  auto [src2, src2_peer] = TcpPair();
  auto [dst2, dst2_peer] = TcpPair();
  // The first destination refuses every byte: its sending side is already shut.
  ::shutdown(dst1, SHUT_WR);
  SendAll(src1_peer, first);
  ::shutdown(src1_peer, SHUT_WR);
  SendAll(src2_peer, second);
  ::shutdown(src2_peer, SHUT_WR);

  auto results = test::RunOnPool([&]() -> asio::awaitable<std::pair<Status, Status>> {
    auto ex = co_await asio::this_coro::executor;
    common::net::SocketConn from1(ex, src1, false), to1(ex, dst1, false), from2(ex, src2, false), to2(ex, dst2, false);
    Status a = co_await common::buf::SpliceCopy(from1, to1, nullptr);
    Status b = co_await common::buf::SpliceCopy(from2, to2, nullptr);
    (void)to2.Close();
    co_return std::make_pair(a, b);
  });
  EXPECT_TRUE(results.first) << "the copy to a closed peer must fail";
  EXPECT_FALSE(results.second) << results.second.String();
  std::string got = ReadAll(dst2_peer);
  EXPECT_EQ(got.size(), second.size());
  EXPECT_TRUE(got == second) << "the second copy delivered other bytes, starting " << got.substr(0, 16);
  for (int fd : {src1_peer, dst1_peer, src2_peer, dst2_peer}) ::close(fd);
}
