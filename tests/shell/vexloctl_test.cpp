// vexloctl against a running vexlo-core console.
#include <gtest/gtest.h>

#include "support/harness.h"

namespace vexlo::test {
namespace {

// ctl runs the built vexloctl in an environment that points at this folder's socket and
// ProgramData.
class Vexloctl : public testing::Test {
 protected:
  Exit ctl(const std::vector<std::string>& args) { return run(built("vexloctl"), args, ShellEnv(dir), dir); }
  TempDir dir;
};

TEST_F(Vexloctl, StatusReadableAndJson) {
  Console console(dir);
  Exit e = ctl({"status"});
  EXPECT_EQ(e.code, 0);
  // The readable form is one "key: value" line per status field. A fresh service is off, with the
  // year-1 zero time.
  EXPECT_EQ(e.out, "state: off\nsince: 0001-01-01T00:00:00Z\nversion: 1.0.2\n");
  // With --json the reply line is printed as the service sent it.
  e = ctl({"--json", "version"});
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out, R"({"ok":true,"status":{"state":"off","since":"0001-01-01T00:00:00Z","version":"1.0.2"}})"
                   "\n");
}

TEST_F(Vexloctl, FailedConnectExitsNonZeroAndShowsTheError) {
  Console console(dir);
  // A document with a comment fails before anything on the machine changes.
  WriteFile(dir / "config.json", R"({"outbounds":[{"protocol":"freedom"}]} // x)");
  // The config fails to parse, so the exit code is 1. The status goes to standard output and the
  // error text goes to standard error.
  Exit e = ctl({"connect", "--config", dir / "config.json", "--server", "203.0.113.7", "--name", "Дом"});
  EXPECT_EQ(e.code, 1);
  EXPECT_NE(e.out.find("state: error\n"), std::string::npos) << e.out;
  EXPECT_NE(e.out.find("server: Дом\n"), std::string::npos) << e.out;
  EXPECT_EQ(e.err, "ошибка: конфиг сервера не читается: invalid character '/' after top-level value\n");

  e = ctl({"disconnect"});
  EXPECT_EQ(e.code, 0);
  // The server name is kept in the status after disconnecting.
  EXPECT_EQ(e.out, "state: off\nsince: 0001-01-01T00:00:00Z\nserver: Дом\nversion: 1.0.2\n");

  e = ctl({"log"});
  EXPECT_EQ(e.code, 0);
  EXPECT_NE(e.out.find(" подключение не удалось: конфиг сервера не читается: invalid character '/' after top-level value\n"),
            std::string::npos)
      << e.out;
  // The log's newest entry is the disconnect.
  EXPECT_TRUE(e.out.ends_with(" отключено\n")) << e.out;
}

TEST_F(Vexloctl, UpdateOfANonInstaller) {
  Console console(dir);
  WriteFile(dir / "setup.exe", "MZ");
  Exit e = ctl({"--json", "update", dir / "setup.exe"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.out, R"({"ok":false,"error":"файл не похож на установщик Windows"})"
                   "\n");
}

// Exit code 2 means a usage error, 3 means no service, and 1 means the service refused the
// command.
TEST_F(Vexloctl, UsageErrorsAndAMissingService) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"connect", "--server", "x"}, {"connect", "--config"}, {"update"}, {"status", "extra"}}) {
    Exit e = ctl(args);
    EXPECT_EQ(e.code, 2) << testing::PrintToString(args);
    EXPECT_NE(e.err.find("usage: vexloctl"), std::string::npos);
  }
  // No Console is started here, so nothing listens on the socket.
  Exit e = ctl({"status"});  // nobody serves the socket
  EXPECT_EQ(e.code, 3);
  EXPECT_NE(e.err.find("cannot reach " + SocketPath(dir)), std::string::npos) << e.err;
}

}  // namespace
}  // namespace vexlo::test
