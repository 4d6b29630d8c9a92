// The raw TCP listener's accept loop.
#include "transport/internet/tcp_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/engine.h"
#include "support/sockets.h"
#include "support/subprocess.h"

using namespace vexlo;
using namespace vexlo::common::net;
using namespace vexlo::transport::internet;

// While the process has no descriptor left, pending connections wait in the backlog; once
// descriptors are free again every one of them is accepted and served, and the listener
// goes on accepting.
TEST(TcpHub, AcceptResumesAfterRunningOutOfDescriptors) {
#ifdef VEXLO_SANITIZE_UNDEFINED
  // The undefined-behaviour checker needs a free descriptor to inspect an object's type, and
  // reports every such check as a fault while there is none.
  GTEST_SKIP() << "not under the undefined-behaviour sanitizer";
#endif
  test::RegisterEngine();
  std::atomic<int> accepted{0};
  ConnHandler echo = [&](std::shared_ptr<stat::Connection> conn) -> asio::awaitable<void> {
    ++accepted;
    std::vector<uint8_t> buf(512);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.err) break;
      if ((co_await conn->Write(std::span(buf.data(), r.n))).err) break;
    }
    (void)conn->Close();
  };
  auto l = ListenTCP({}, LocalHostIP(), 0, nullptr, echo);
  ASSERT_TRUE(l) << l.error().String();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*l)->Addr().port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  constexpr int kClients = 8;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));

  // Lower the limit below every descriptor number, so no new one can be made even if another
  // thread frees one meanwhile; the handshakes complete in the kernel, but accept has nowhere
  // to put a new socket.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd : clients)
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(accepted.load(), 0);

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return accepted.load() == kClients; }, std::chrono::seconds(5)))
      << accepted.load() << " of " << kClients << " accepted";
  for (int fd : clients) {
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    char buf[8];
    EXPECT_EQ(::recv(fd, buf, 4, MSG_WAITALL), 4);
    ::close(fd);
  }
  int late = test::ConnectLoopback((*l)->Addr().port);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(test::WaitUntil([&] { return accepted.load() == kClients + 1; }, std::chrono::seconds(5)));
  ::close(late);
  (void)(*l)->Close();
}
