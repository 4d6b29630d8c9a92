// serve_pipe in process: stopping ends the listener but not the connections already open.
#include <gtest/gtest.h>

#include <future>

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
  platform::set_env_setting("VEXLO_CONTROL_SOCKET", path);
  Tunnel tunnel;
  StopSignal stop;
  auto served = std::async(std::launch::async, [&] { return serve_pipe(tunnel, stop); });
  ASSERT_TRUE(test::wait_until([&] { return test::Client(path).connected(); }));

  test::Client open(path);
  const std::string status = R"({"cmd":"status"})";
  EXPECT_NE(open.ask(status).find(R"("state":"off")"), std::string::npos);

  stop.raise();
  Error err = served.get();
  EXPECT_FALSE(err) << err.String();
  EXPECT_FALSE(test::exists(path));
  EXPECT_FALSE(test::Client(path).connected());
  // The open connection still gets replies.
  EXPECT_NE(open.ask(status).find(R"("state":"off")"), std::string::npos);
  // Leave only once the server has let go of it: its thread outlives this test otherwise.
  open.shutdown_write();
  EXPECT_TRUE(open.closed_without_more());
}

TEST(ServePipe, ListenerFailureIsReturned) {
  test::TempDir dir;
  platform::set_env_setting("VEXLO_CONTROL_SOCKET", dir / "missing/ctl.sock");
  Tunnel tunnel;
  StopSignal stop;
  Error err = serve_pipe(tunnel, stop);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String().rfind("канал управления: ", 0), 0u) << err.String();
}

}  // namespace
}  // namespace vexlo::shell
