// The VLESS outbound's pre-connections against a local listener: they are dialled ahead of
// demand, closing the handler closes the ones still held, and a connection asking for one
// afterwards is told "closed handler".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "common/net/socket_conn.h"
#include "common/session/connection_context.h"
#include "proxy/vless/outbound/handler.h"
#include "support/subprocess.h"
#include "transport/pipe/pipe.h"

namespace vexlo::proxy::vless::outbound {
namespace {

// Accepts on 127.0.0.1 and counts connections accepted and connections the client closed.
class Listener {
 public:
  // Binding with port zero lets the kernel choose a free loopback port, which getsockname then
  // reads back into port.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // The accept loop ends only when accept fails, which the destructor causes by shutting the
    // socket down.
    accept_thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted++;
        // Each connection gets a thread that drains it until the client closes it or a read fails,
        // then counts it as closed. readers_ is touched only by the accept thread until the
        // destructor has joined that thread.
        readers_.emplace_back([this, c] {
          char b[256];
          while (::read(c, b, sizeof b) > 0) {
          }
          closed++;
          ::close(c);
        });
      }
    });
  }
  // The accept thread is joined before readers_ is walked, so the vector no longer changes. Each
  // reader join waits until its client side has closed.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_thread_.join();
    for (auto& t : readers_) t.join();
  }
  int port = 0;
  // These are atomic because the accept and reader threads write them while the test thread polls
  // them.
  std::atomic<int> accepted{0}, closed{0};

 private:
  int fd_ = -1;
  std::thread accept_thread_;
  std::vector<std::thread> readers_;
};

// Dials with a plain blocking connect (loopback only).
class LoopbackDialer final : public Dialer {
 public:
  asio::awaitable<Result<std::shared_ptr<transport::internet::stat::Connection>>> Dial(SessionContext ctx,
                                                                                      common::net::Destination dest) override {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(dest.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      co_return Error::New("connection refused");
    }
    co_return std::shared_ptr<transport::internet::stat::Connection>(
        std::make_shared<common::net::SocketConn>(ctx->executor(), fd, false));
  }
  void SetOutboundGateway(const SessionContext&, common::session::Outbound&) override {}
};

TEST(VlessPreConnections, CloseClosesHeldConnections) {
  Listener server;
  asio::io_context io;
  // The work guard keeps io.run from returning while idle, so the runner thread serves both
  // Process calls while the test thread blocks on futures.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto account = std::make_shared<MemoryAccount>();
  // With this set to 2, the test expects the server to have accepted two connections once the
  // first Process starts.
  account->testpre = 2;
  auto user = std::make_shared<common::protocol::MemoryUser>();
  user->Account = account;
  auto handler = std::make_shared<Handler>(
      common::protocol::NewServerSpec(common::net::TCPDestination(common::net::ParseAddress("127.0.0.1"),
                                                                  static_cast<common::net::Port>(server.port)),
                                      user),
      account, true);
  auto dialer = std::make_shared<LoopbackDialer>();

  auto start = [&](std::promise<Status>& done) {
    auto ctx = common::session::ConnectionContext::make(io.get_executor());
    auto ob = std::make_shared<common::session::Outbound>();
    ob->Target = common::net::TCPDestination(common::net::ParseAddress("127.0.0.1"), 9);
    ctx->outbounds.push_back(ob);
    auto up = transport::pipe::New(io.get_executor());
    auto down = transport::pipe::New(io.get_executor());
    // The handler reads from up and writes to down. The other two ends are captured by the
    // completion handler, so they stay open until Process ends.
    common::buf::Link link{up.first, down.second};
    asio::co_spawn(io, handler->Process(ctx, link, dialer),
                   [&done, keep = up.second, keep2 = down.first](std::exception_ptr, Status st) { done.set_value(st); });
    return ctx;
  };

  // The first connection takes one pre-connection; the other task holds a second one.
  std::promise<Status> first_done;
  auto first = start(first_done);
  // One pre-connection is in use by the first Process; the other is held unused.
  ASSERT_TRUE(test::WaitUntil([&] { return server.accepted == 2; })) << server.accepted;
  EXPECT_EQ(server.closed, 0);

  ASSERT_FALSE(handler->Close());
  // Close shuts only the held connection; the one in use stays open.
  EXPECT_TRUE(test::WaitUntil([&] { return server.closed == 1; })) << "the held connection is closed";

  std::promise<Status> second_done;
  // Started after Close, this Process fails with "closed handler" instead of dialling.
  start(second_done);
  auto second = second_done.get_future();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(second.get().String().find("closed handler"), std::string::npos);

  // The connection in use lives until its own end.
  first->cancel();
  auto f = first_done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(test::WaitUntil([&] { return server.closed == 2; })) << f.get().String() << " closed " << server.closed << " accepted " << server.accepted;
  EXPECT_EQ(server.accepted, 2) << "no dialling after the close";

  // The runner is joined before the handler and Listener go out of scope. The Listener destructor
  // waits for every client connection to be closed.
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace vexlo::proxy::vless::outbound
