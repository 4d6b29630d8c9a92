// ServePipe in process: stopping ends the listener but not the connections already open.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/platform/env_settings.h"
#include "shell/control_server.h"
#include "shell/stop_signal.h"
#include "shell/tunnel.h"
#include "support/harness.h"

namespace vexlo::shell {
namespace {

TEST(ServePipe, StopEndsAcceptingWhileOpenConnectionsAreServedOn) {
  test::TempDir dir;
  std::string path = dir / "ctl.sock";
  common::platform::SetEnvSetting("VEXLO_CONTROL_SOCKET", path);
  auto tunnel = std::make_shared<Tunnel>();
  StopSignal stop;
  auto served = std::async(std::launch::async, [&] { return ServePipe(tunnel, stop); });
  ASSERT_TRUE(test::WaitUntil([&] { return test::Client(path).connected(); }));

  test::Client open(path);
  const std::string status = R"({"cmd":"status"})";
  EXPECT_NE(open.ask(status).find(R"("state":"off")"), std::string::npos);

  stop.raise();
  Error err = served.get();
  EXPECT_FALSE(err) << err.String();
  EXPECT_FALSE(test::exists(path));
  EXPECT_FALSE(test::Client(path).connected());
  // The open connection still gets replies, and holds the tunnel while it lasts.
  std::weak_ptr<Tunnel> held = tunnel;
  tunnel.reset();
  EXPECT_NE(open.ask(status).find(R"("state":"off")"), std::string::npos);
  EXPECT_FALSE(held.expired());
  // Leave only once the server has let go of it: its thread outlives this test otherwise.
  open.ShutdownWrite();
  EXPECT_TRUE(open.ClosedWithoutMore());
  EXPECT_TRUE(test::WaitUntil([&] { return held.expired(); }));
}

// ServePipe on a socket of its own, with `limits`, until the object goes.
class Served {
 public:
  explicit Served(ServeLimits limits) {
    path_ = dir_ / "ctl.sock";
    common::platform::SetEnvSetting("VEXLO_CONTROL_SOCKET", path_);
    served_ = std::async(std::launch::async, [this, l = std::move(limits)]() mutable {
      return ServePipe(std::make_shared<Tunnel>(), stop_, std::move(l));
    });
    EXPECT_TRUE(test::WaitUntil([&] { return test::Client(path_).connected(); }));
  }
  ~Served() {
    stop_.raise();
    EXPECT_FALSE(served_.get());
  }
  const std::string& path() const { return path_; }

 private:
  test::TempDir dir_;
  std::string path_;
  StopSignal stop_;
  std::future<Error> served_;
};

TEST(ServePipe, ALineMustBeWholeWithinItsTime) {
  ServeLimits limits;
  limits.line_time = std::chrono::milliseconds(300);
  Served served(limits);
  // Idle without a byte for longer than the line time: no harm, the next request is served.
  test::Client idle(served.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_NE(idle.ask(R"({"cmd":"status"})").find(R"("state":"off")"), std::string::npos);

  // A line trickled in a byte at a time never ends: it is cut off.
  test::Client slow(served.path());
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    const std::string line = std::string(R"({"cmd":"status","pad":")") + std::string(100'000, 'x');
    for (char ch : line) {
      if (cut) break;
      slow.send(std::string(1, ch));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_TRUE(slow.ClosedWithoutMore());
  cut = true;
  trickle.join();
  EXPECT_NE(idle.ask(R"({"cmd":"status"})").find(R"("state":"off")"), std::string::npos);
}

TEST(ServePipe, AFullPoolAnswersBusyAndAFailedRequestEndsNothing) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  ServeLimits limits;
  limits.threads = 2;
  limits.queue = 0;
  limits.respond = [&](std::string_view line, uint32_t uid) -> std::string {
    EXPECT_EQ(uid, ::getuid());
    if (line.starts_with("throw")) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return "{\"ok\":true}\n";
  };
  Served served(limits);
  test::Client a(served.path()), b(served.path()), c(served.path());
  a.send("1\n");
  b.send("2\n");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, test::kPatience, [&] { return entered == 2; }));
  }
  EXPECT_EQ(c.ask("3"), R"({"ok":false,"error":"busy"})");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(a.ReadLine(), R"({"ok":true})");
  EXPECT_EQ(b.ReadLine(), R"({"ok":true})");
  EXPECT_EQ(c.ask("3"), R"({"ok":true})");
  EXPECT_EQ(c.ask("throw"), R"({"ok":false,"error":"internal error"})");
  EXPECT_EQ(c.ask("4"), R"({"ok":true})");
}

TEST(ServePipe, AFullTableClosesOnlyASilentClient) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  ServeLimits limits;
  limits.max_clients = 2;
  limits.line_time = std::chrono::hours(1);
  limits.respond = [&](std::string_view line, uint32_t) -> std::string {
    if (line.starts_with("hold")) {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return "{\"ok\":true}\n";
  };
  Served served(limits);
  // `partial` has part of a line in; its first line's reply shows the server has read both.
  test::Client partial(served.path()), waiting(served.path());
  partial.send("1\n2");
  EXPECT_EQ(partial.ReadLine(), R"({"ok":true})");
  // `waiting` has a request running.
  waiting.send("hold\n");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, test::kPatience, [&] { return entered; }));
  }
  test::Client refused(served.path());
  EXPECT_EQ(refused.ReadLine(), R"({"ok":false,"error":"too many clients"})");
  EXPECT_TRUE(refused.ClosedWithoutMore());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Answered, `waiting` falls silent, and its slot is the one a newcomer takes.
  EXPECT_EQ(waiting.ReadLine(), R"({"ok":true})");
  test::Client newcomer(served.path());
  EXPECT_EQ(newcomer.ask("3"), R"({"ok":true})");
  EXPECT_TRUE(waiting.ClosedWithoutMore());
  partial.send("\n");
  EXPECT_EQ(partial.ReadLine(), R"({"ok":true})");
}

TEST(ServePipe, ListenerFailureIsReturned) {
  test::TempDir dir;
  common::platform::SetEnvSetting("VEXLO_CONTROL_SOCKET", dir / "missing/ctl.sock");
  auto tunnel = std::make_shared<Tunnel>();
  StopSignal stop;
  Error err = ServePipe(tunnel, stop);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String().rfind("канал управления: ", 0), 0u) << err.String();
}

}  // namespace
}  // namespace vexlo::shell
