// The process log as seen from outside: entry format, fan-out, the ring behind `log`, and a
// log folder that cannot be used safely.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json/json.h"
#include "support/harness.h"

namespace vexlo::test {
namespace {

std::vector<std::string> LogLines(Client& c) {
  auto reply = common::json::parse(c.ask(R"({"cmd":"log"})"));
  std::vector<std::string> out;
  if (!reply.value) return out;
  if (const common::json::Value* lines = reply.value->find("lines"))
    for (const auto& l : lines->items()) out.push_back(l.text());
  return out;
}

// An update request: refused at once, logged as one entry with the caller's uid and the path.
std::string UpdateRequest(const std::string& path) {
  auto v = common::json::Value::object();
  v.set("cmd", common::json::Value::string("update"));
  v.set("path", common::json::Value::string(path));
  return common::json::to_string(v);
}

const std::string kUpdate = "update от uid 0: ";

TEST(ProcessLog, RingKeepsTheLast500AndLogReturnsTheLast60) {
  TempDir dir;
  Console console(dir);
  Client c(console.socket());
  // Entry 1 is the console's start entry; every update adds one more.
  std::string batch;
  for (int k = 2; k <= 501; ++k) batch += UpdateRequest("s" + std::to_string(k)) + "\n";
  c.send(batch);
  for (int k = 2; k <= 501; ++k) ASSERT_TRUE(c.ReadLine()) << k;

  auto lines = LogLines(c);
  ASSERT_EQ(lines.size(), 60u);
  const RE2 entry(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string text;
    ASSERT_TRUE(RE2::FullMatch(lines[i], entry, &text)) << lines[i];
    EXPECT_EQ(text, kUpdate + "s" + std::to_string(442 + i));
  }

  // The file and standard error got every entry, in the same bytes.
  std::string file = ReadFile(LogPath(dir));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 501);
  EXPECT_NE(file.find(" vexlo-core 1.0.2: консольный режим, канал " + SocketPath(dir) + "\n"), std::string::npos);
  EXPECT_TRUE(file.ends_with(kUpdate + "s501\n"));
  EXPECT_EQ(console.child().err(), file);
  EXPECT_EQ(console.child().out(), "");
}

TEST(ProcessLog, EachEntryIsOneLineWhateverTheClientSends) {
  TempDir dir;
  Console console(dir);
  Client c(console.socket());
  c.ask(UpdateRequest("crlf\r\n"));
  c.ask(UpdateRequest("x\n2026/01/01 00:00:00 запущено обновление: /evil.exe"));
  c.ask(UpdateRequest("esc\x1b[2J\x7f"));
  auto lines = LogLines(c);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[1].ends_with(kUpdate + "crlf")) << lines[1];
  const std::string forged = kUpdate + "x\\n2026/01/01 00:00:00 запущено обновление: /evil.exe";
  EXPECT_TRUE(lines[2].ends_with(forged)) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(kUpdate + "esc\\x1b[2J\\x7f")) << lines[3];
  // In the file too: one line per entry, and no line that starts with the forged date.
  std::string file = ReadFile(LogPath(dir));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4);
  EXPECT_NE(file.find(forged + "\n"), std::string::npos);
  EXPECT_EQ(file.find("\n2026/01/01"), std::string::npos);
}

TEST(ProcessLog, RingAndFileStayBoundedUnderAFlood) {
  TempDir dir;
  Console console(dir);
  // Each update logs a path cut at 4 KiB: 2,000 of them would make some 8 MiB of log.
  std::string path(8 * 1024, 'p');
  std::string request = UpdateRequest("/" + path) + "\n";
  std::string batch;
  for (int k = 0; k < 50; ++k) batch += request;
  Client c(console.socket());
  for (int round = 0; round < 40; ++round) {
    std::thread writer([&] { c.send(batch); });
    for (int k = 0; k < 50; ++k) ASSERT_TRUE(c.ReadLine()) << round << " " << k;
    writer.join();
  }
  auto lines = LogLines(c);
  ASSERT_EQ(lines.size(), 60u);
  for (const auto& l : lines) EXPECT_LE(l.size(), 4096u + 64) << l.substr(0, 80);
  EXPECT_TRUE(lines.back().ends_with(" …"));
  struct stat st {};
  ASSERT_EQ(::stat(LogPath(dir).c_str(), &st), 0);
  EXPECT_LE(static_cast<uint64_t>(st.st_size), 5u * 1024 * 1024 + 8192);
}

// Makes <dir>/pd/VexloVPN and returns its path.
std::string LogFolder(const TempDir& d) {
  ::mkdir((d / "pd").c_str(), 0755);
  ::mkdir((d / "pd/VexloVPN").c_str(), 0755);
  return d / "pd/VexloVPN";
}

// Each case leaves the log folder unusable; the log then lives in the ring alone and nothing
// reaches the console or any planted file.
TEST(ProcessLog, UnusableLogFolderLeavesTheRingAlone) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string untouched;  // a file that must stay empty, relative to the temp folder
  } cases[] = {
      {"program data is a file", [](const TempDir& d) { WriteFile(d / "pd", ""); }, ""},
      {"core.log is a link",
       [](const TempDir& d) {
         LogFolder(d);
         WriteFile(d / "target", "");
         ASSERT_EQ(::symlink((d / "target").c_str(), LogPath(d).c_str()), 0);
       },
       "target"},
      {"core.log is a second name of another file",
       [](const TempDir& d) {
         LogFolder(d);
         WriteFile(d / "target", "");
         ASSERT_EQ(::link((d / "target").c_str(), LogPath(d).c_str()), 0);
       },
       "target"},
      {"folder is a link",
       [](const TempDir& d) {
         ::mkdir((d / "pd").c_str(), 0755);
         ::mkdir((d / "elsewhere").c_str(), 0755);
         ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "pd/VexloVPN").c_str()), 0);
       },
       ""},
      {"folder owned by another user",
       [](const TempDir& d) { ASSERT_EQ(::chown(LogFolder(d).c_str(), 65534, 65534), 0); }, ""},
      {"folder writable by everyone", [](const TempDir& d) { ::chmod(LogFolder(d).c_str(), 0777); }, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    TempDir dir;
    cs.setup(dir);
    Console console(dir);
    Client c(console.socket());
    c.ask(UpdateRequest("x"));
    auto lines = LogLines(c);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("консольный режим"), std::string::npos);
    EXPECT_TRUE(lines[1].ends_with(kUpdate + "x"));
    EXPECT_EQ(console.child().err(), "");
    EXPECT_EQ(console.child().out(), "");
    if (!cs.untouched.empty()) {
      EXPECT_EQ(ReadFile(dir / cs.untouched), "");
    }
  }
}

}  // namespace
}  // namespace vexlo::test
