// Opening the process log file: only a plain file of ours in a folder of ours.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log_file.h"
#include "support/harness.h"

namespace vexlo::platform {
namespace {

using test::TempDir;

// Missing parent folders are created with mode 0755. write and truncate return a falsy error on
// success.
TEST(LogFile, CreatesFoldersAndAppends) {
  TempDir dir;
  std::string folder = dir / "a/b/VexloVPN";
  {
    auto f = LogFile::open(folder, "core.log");
    ASSERT_TRUE(f) << f.error().String();
    EXPECT_FALSE(f->write("one\n"));
  }
  auto f = LogFile::open(folder, "core.log");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->write("two\n"));
  // Two opens append instead of overwriting: "one\n" plus "two\n" gives 4 + 4 = 8 bytes.
  EXPECT_EQ(*f->size(), 8u);
  EXPECT_EQ(test::ReadFile(folder + "/core.log"), "one\ntwo\n");
  // After truncate the next write starts the file afresh, so only "three\n" remains.
  EXPECT_FALSE(f->truncate());
  EXPECT_FALSE(f->write("three\n"));
  EXPECT_EQ(test::ReadFile(folder + "/core.log"), "three\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Each case plants something at the log path or loosens the folder before open, and every one must
// be refused. Each runs in a fresh temporary folder so the plants never meet.
TEST(LogFile, RefusesWhatAnotherUserCouldHavePlanted) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> plant;
  } cases[] = {
      {"link", [](const std::string& f) { ::symlink("/etc/passwd", (f + "/core.log").c_str()); }},
      {"fifo", [](const std::string& f) { ::mkfifo((f + "/core.log").c_str(), 0644); }},
      {"folder", [](const std::string& f) { ::mkdir((f + "/core.log").c_str(), 0755); }},
      {"second name", [](const std::string& f) {
         // A hard link makes core.log a second name for a file outside the log folder.
         test::WriteFile(f + "/../elsewhere", "");
         ::link((f + "/../elsewhere").c_str(), (f + "/core.log").c_str());
       }},
      {"file of another user", [](const std::string& f) {
         // A regular file whose owner and group are set to id 65534 instead of the test's own
         // user.
         test::WriteFile(f + "/core.log", "");
         ::chown((f + "/core.log").c_str(), 65534, 65534);
       }},
      {"group-writable folder", [](const std::string& f) { ::chmod(f.c_str(), 0775); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string folder = dir / "VexloVPN";
    ::mkdir(folder.c_str(), 0755);
    c.plant(folder);
    auto f = LogFile::open(folder, "core.log");
    EXPECT_FALSE(f) << c.name;
  }
  // A log folder that is itself a symbolic link is refused as well.
  TempDir dir;
  ::symlink("/tmp", (dir / "VexloVPN").c_str());
  EXPECT_FALSE(LogFile::open(dir / "VexloVPN", "core.log"));
}

}  // namespace
}  // namespace vexlo::platform
