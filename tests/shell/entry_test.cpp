// Run modes and exit statuses of vexlo-core, and the log file's size rule at start.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include "support/harness.h"

namespace vexlo::test {
namespace {

// The exact stdout for a service-mode start outside the service manager.
const std::string kHint = "запускайте как службу: vexlo-core.exe install, либо vexlo-core.exe console\n";

TEST(Entry, VersionPrintsVersionAndCreatesTheLog) {
  TempDir dir;
  // version exits 0. It creates pd/VexloVPN with mode 0755 and an empty core log, and writes
  // nothing to the log.
  Exit e = run(built("vexlo-core"), {"version"}, ShellEnv(dir), dir);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out, "1.0.2\n");
  EXPECT_EQ(e.err, "");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pd/VexloVPN").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(LogPath(dir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

TEST(Entry, ServiceModeOutsideTheServiceManagerPrintsTheHint) {
  // No arguments, "Console" in the wrong case, "run", and console as the second argument all count
  // as service mode.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {{}, {}},
      {{"Console"}, {}},
      {{"run"}, {}},
      {{"anything", "console"}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Exit e = run(built("vexlo-core"), c.args, ShellEnv(dir, c.env), dir);
    EXPECT_EQ(e.code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(e.out, kHint);
  }
}

TEST(Entry, ConsoleWithAnUncreatableSocketLogsFatalAndExits1) {
  TempDir dir;
  // The socket's folder does not exist, so creating the lock file next to the socket fails and the
  // console exits 1.
  Exit e = run(built("vexlo-core"), {"console"},
               ShellEnv(dir, {"VEXLO_CONTROL_SOCKET=" + dir / "missing/ctl.sock"}), dir);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.out, "");
  std::string log = ReadFile(LogPath(dir));
  // The start entry, then the fatal entry with the error's text.
  EXPECT_NE(log.find(" vexlo-core 1.0.2: консольный режим, канал " + dir / "missing/ctl.sock\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" канал управления: "), std::string::npos) << log;
  EXPECT_NE(log.find("/missing/ctl.sock.lock: No such file or directory\n"), std::string::npos) << log;
  // Standard error carries exactly what the log file holds.
  EXPECT_EQ(e.err, log);
}

TEST(Entry, SecondConsoleOnTheSameSocketFailsAndTheFirstServesOn) {
  TempDir dir;
  Console first(dir);
  Exit second = run(built("vexlo-core"), {"console"}, ShellEnv(dir), dir);
  // A second console on the same socket exits 1, while the first keeps answering.
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("канал управления: " + SocketPath(dir) + " is already served by another running process"),
            std::string::npos)
      << second.err;
  Client c(first.socket());
  ASSERT_TRUE(c.connected());
  EXPECT_EQ(c.ask(R"({"cmd":"status"})"),
            R"({"ok":true,"status":{"state":"off","since":"0001-01-01T00:00:00Z","version":"1.0.2"}})");
}

TEST(Entry, StaleSocketFileIsReplaced) {
  TempDir dir;
  {
    Console gone(dir);
    ::kill(gone.child().pid(), SIGKILL);
    ASSERT_TRUE(test::WaitExit(gone.child()));
  }
  ASSERT_TRUE(exists(SocketPath(dir)));  // left behind by the killed process
  Console next(dir);
  Client c(next.socket());
  EXPECT_NE(c.ask(R"({"cmd":"status"})").find(R"("state":"off")"), std::string::npos);
}

TEST(Entry, LogFileSizeRuleAtStart) {
  struct Case {
    size_t size;
    size_t after;
  } cases[] = {{5'242'880, 5'242'880}, {5'242'881, 0}, {100, 100}};
  for (const auto& c : cases) {
    TempDir dir;
    ::mkdir((dir / "pd").c_str(), 0755);
    ::mkdir((dir / "pd/VexloVPN").c_str(), 0755);
    WriteFile(LogPath(dir), std::string(c.size, 'x'));
    Exit e = run(built("vexlo-core"), {"version"}, ShellEnv(dir), dir);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(ReadFile(LogPath(dir)).size(), c.after) << "start size " << c.size;
  }
}

}  // namespace
}  // namespace vexlo::test
