// Running system commands: no shell, arguments verbatim, output collected, how it ended.
#include <gtest/gtest.h>

#include "platform/command.h"

namespace vexlo::platform {
namespace {

TEST(RunCommand, OutputAndExitStatus) {
  auto r = RunCommand("/bin/sh", {"-c", "echo out; echo err >&2; echo again"});
  EXPECT_FALSE(r.error) << r.error.String();
  EXPECT_EQ(r.output, "out\nerr\nagain\n");

  r = RunCommand("/bin/sh", {"-c", "echo partial; exit 3"});
  EXPECT_EQ(r.error.String(), "exit status 3");
  EXPECT_EQ(r.output, "partial\n");

  r = RunCommand("/bin/sh", {"-c", "kill -KILL $$"});
  EXPECT_EQ(r.error.String(), "signal: killed");
}

TEST(RunCommand, ArgumentsReachTheProgramVerbatim) {
  auto r = RunCommand("/usr/bin/printf", {"[%s]", "a b", "$(id)", ";", "'\"", "", "*"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "[a b][$(id)][;]['\"][][*]");
}

TEST(RunCommand, StartFailures) {
  auto r = RunCommand("printf", {"x"});
  EXPECT_EQ(r.error.String(), "start printf: program path is not absolute");
  r = RunCommand("/nonexistent/program", {});
  EXPECT_EQ(r.error.String(), "start /nonexistent/program: No such file or directory");
  EXPECT_EQ(r.output, "");
}

TEST(RunCommand, ChildGetsNoOtherOpenFilesAndAnEmptyInput) {
  // Our own descriptors (this test's, gtest's) stay behind; only 0, 1, 2 reach the child.
  auto r = RunCommand("/bin/sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; cat"});
  EXPECT_FALSE(r.error) << r.error.String();
  // ls itself opens one more descriptor for the directory it lists.
  EXPECT_EQ(r.output, "0 1 2 3 ");
}

TEST(RunCommand, LargeOutputDoesNotBlock) {
  auto r = RunCommand("/bin/sh", {"-c", "head -c 3000000 /dev/zero"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output.size(), 3'000'000u);
}

}  // namespace
}  // namespace vexlo::platform
