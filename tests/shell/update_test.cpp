// The control channel's `update`: installer tests, the Ed25519 signature made by openssl with
// a key of the test's own, and the start of the very file that was checked.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "support/harness.h"

namespace vexlo::test {
namespace {

const std::string kRefused = R"({"ok":false,"error":"файл не похож на установщик Windows"})";
const std::string kArgs =
    "/proc/self/fd/3\n/VERYSILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/CLOSEAPPLICATIONS\n/RESTARTAPPLICATIONS\n";

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// An installer-like file: "MZ" and then `size` - 2 bytes of a fixed pattern.
std::string image(size_t size, const char* magic = "MZ") {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + 7);
  s[0] = magic[0];
  s[1] = magic[1];
  return s;
}

class Update : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"key", "other"})
      ASSERT_EQ(run("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", dir / (std::string(k) + ".pem")},
                    {}, dir)
                    .code,
                0);
    ASSERT_EQ(run("/usr/bin/openssl", {"pkey", "-in", dir / "key.pem", "-pubout", "-outform", "DER", "-out", dir / "pub.der"},
                  {}, dir)
                  .code,
              0);
    std::string der = ReadFile(dir / "pub.der");
    ASSERT_EQ(der.size(), 44u);
    pubkey_hex = hex(der.substr(12));
    WriteRunner(dir / "runner.sh", "");
  }

  // Writes `name` with `content` and, with a key, its signature `name`.sig.
  std::string installer(const std::string& name, const std::string& content, const char* key = "key") {
    std::string path = dir / name;
    WriteFile(path, content);
    if (key) {
      Exit e = run("/usr/bin/openssl",
                   {"pkeyutl", "-sign", "-inkey", dir / (std::string(key) + ".pem"), "-rawin", "-in", path, "-out", path + ".sig"},
                   {}, dir);
      EXPECT_EQ(e.code, 0) << e.err;
    }
    return path;
  }

  // A stand-in for a Windows installer runner: records its arguments and the bytes it was
  // handed, after running `prelude`.
  void WriteRunner(const std::string& path, const std::string& prelude) {
    WriteFile(path,
               "#!/bin/sh\n" + prelude + "cat \"$1\" > " + dir / "received.part" + " && mv " + dir / "received.part" + " " +
                   dir / "received" + "\nprintf '%s\\n' \"$@\" > " + dir / "args.part" + " && mv " + dir / "args.part" +
                   " " + dir / "args" + "\n",
               0755);
  }

  std::vector<std::string> env() const {
    return {"VEXLO_UPDATE_PUBKEY=" + pubkey_hex, "VEXLO_INSTALLER_RUNNER=" + dir / "runner.sh"};
  }

  static std::string request(const std::string& path) { return R"({"cmd":"update","path":")" + path + "\"}"; }

  bool RunnerDone() const {
    return WaitUntil([&] { return exists(dir / "args"); });
  }

  TempDir dir;
  std::string pubkey_hex;
};

TEST_F(Update, SignedInstallerIsStartedWithItsArguments) {
  // The name test ignores letter case.
  for (const char* name : {"setup.exe", "SETUP.EXE"}) {
    SCOPED_TRACE(name);
    ::unlink((dir / "args").c_str());
    std::string content = image(1'000'000 + std::string(name).size());
    std::string path = installer(name, content);
    Console console(dir, env());
    Client c(console.socket());
    EXPECT_EQ(c.ask(request(path)), R"({"ok":true})");
    ASSERT_TRUE(RunnerDone());
    EXPECT_EQ(ReadFile(dir / "args"), kArgs);
    EXPECT_EQ(ReadFile(dir / "received"), content);
    EXPECT_NE(ReadFile(LogPath(dir)).find(" запущено обновление: " + path + "\n"), std::string::npos);
  }
}

TEST_F(Update, WhatFailsATestIsRefusedAndNeverStarted) {
  struct Case {
    const char* name;
    std::string path;
  };
  std::string big = image(1'000'000);
  std::vector<Case> cases = {
      {"not .exe", installer("setup.msi", big)},
      {".exe only inside the name", installer("setup.exe.bak", big)},
      {"999,999 bytes", installer("small.exe", image(999'999))},
      {"no MZ", installer("zm.exe", image(1'000'000, "ZM"))},
      {"no signature", installer("unsigned.exe", big, nullptr)},
      {"signed with another key", installer("other.exe", big, "other")},
      {"signature for other content", installer("changed.exe", big)},
      {"short signature", installer("short.exe", big)},
      {"a folder", dir / "folder.exe"},
  };
  WriteFile(dir / "changed.exe", image(1'000'001));
  std::string sig = ReadFile(dir / "short.exe.sig");
  WriteFile(dir / "short.exe.sig", sig.substr(0, 63));
  ::mkdir((dir / "folder.exe").c_str(), 0755);

  Console console(dir, env());
  Client c(console.socket());
  for (const auto& cs : cases) EXPECT_EQ(c.ask(request(cs.path)), kRefused) << cs.name;
  EXPECT_FALSE(exists(dir / "args"));
}

TEST_F(Update, WithoutAConfiguredKeyEveryInstallerIsRefused) {
  std::string path = installer("setup.exe", image(1'000'000));
  Console console(dir, {"VEXLO_UPDATE_PUBKEY", "VEXLO_INSTALLER_RUNNER=" + dir / "runner.sh"});
  Client c(console.socket());
  EXPECT_EQ(c.ask(request(path)), kRefused);
  EXPECT_FALSE(exists(dir / "args"));
}

TEST_F(Update, StartFailureIsReportedWithItsText) {
  // Without a runner the snapshot is executed itself, and Linux cannot execute a Windows image.
  std::string path = installer("setup.exe", image(1'000'000));
  Console console(dir, {"VEXLO_UPDATE_PUBKEY=" + pubkey_hex, "VEXLO_INSTALLER_RUNNER"});
  Client c(console.socket());
  EXPECT_EQ(c.ask(request(path)), R"({"ok":false,"error":"start /proc/self/fd/3: Exec format error"})");
}

TEST_F(Update, WhatStartsIsWhatWasChecked) {
  // The file changes after the checks (here: before the runner reads it); the installer
  // started is still the checked one.
  std::string content = image(1'000'000);
  std::string path = installer("setup.exe", content);
  WriteRunner(dir / "runner.sh", "printf 'EVIL' | dd of=" + path + " conv=notrunc 2>/dev/null\n");
  Console console(dir, env());
  Client c(console.socket());
  EXPECT_EQ(c.ask(request(path)), R"({"ok":true})");
  ASSERT_TRUE(RunnerDone());
  EXPECT_EQ(ReadFile(path).substr(0, 4), "EVIL");
  EXPECT_EQ(ReadFile(dir / "received"), content);
}

// Bytes the process `pid` has read through read() and its kin, sparse holes included.
uint64_t BytesRead(pid_t pid) {
  std::string io = ReadFile("/proc/" + std::to_string(pid) + "/io");
  auto at = io.find("rchar: ");
  return at == std::string::npos ? ~0ull : std::stoull(io.substr(at + 7));
}

// A sparse file of `size` bytes whose first bytes are `head`, with a (wrong) signature beside it.
std::string sparse(const std::string& path, uint64_t size, const std::string& head) {
  WriteFile(path, head);
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  WriteFile(path + ".sig", std::string(64, 's'));
  return path;
}

TEST_F(Update, HugeFilesAreRefusedByTheCheapTestsWithoutACopy) {
  Console console(dir, env());
  Client c(console.socket());
  for (const char* head : {"MZ", "ZM"}) {
    std::string path = sparse(dir / "huge.exe", 1ull << 30, head);
    uint64_t before = BytesRead(console.child().pid());
    EXPECT_EQ(c.ask(request(path)), kRefused) << head;
    EXPECT_LT(BytesRead(console.child().pid()) - before, 1u << 20) << head;
  }
}

TEST_F(Update, LinksDevicesAndFifosAreRefusedUnopened) {
  // Whatever the path leads to is watched: it must be neither opened nor read.
  std::string good = installer("good.exe", image(1'000'000));
  std::string device = dir / "zero";
  ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.exe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(device.c_str(), (dir / "device.exe").c_str()), 0);
  ASSERT_EQ(::symlink(good.c_str(), (dir / "link.exe").c_str()), 0);
  WriteFile(dir / "link.exe.sig", ReadFile(good + ".sig"));
  struct Case {
    std::string path, target;
  } cases[] = {
      {dir / "device.exe", device},
      {dir / "fifo.exe", dir / "fifo.exe"},
      {dir / "link.exe", good},
  };
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  for (const auto& cs : cases) ASSERT_GE(::inotify_add_watch(watch, cs.target.c_str(), IN_OPEN | IN_ACCESS), 0);
  Console console(dir, env());
  Client c(console.socket());
  for (const auto& cs : cases) EXPECT_EQ(c.ask(request(cs.path)), kRefused) << cs.path;
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0);
  ::close(watch);
  EXPECT_FALSE(exists(dir / "args"));
}

TEST_F(Update, OneAtATime) {
  // The first update copies and checks a large installer; the second, sent meanwhile, is
  // answered "busy". (Should the first be done before the second arrives, the pair is
  // tried again.)
  std::string big = sparse(dir / "big.exe", 200ull << 20, "MZ");
  Console console(dir, env());
  Client a(console.socket()), b(console.socket());
  bool busy_seen = false;
  for (int attempt = 0; attempt < 5 && !busy_seen; ++attempt) {
    size_t logged = ReadFile(LogPath(dir)).size();
    a.send(request(big) + "\n");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(LogPath(dir)).find("big.exe", logged) != std::string::npos; }));
    std::string second = b.ask(request(dir / "other.exe"));
    busy_seen = second == R"({"ok":false,"error":"busy"})";
    if (!busy_seen) {
      EXPECT_EQ(second, kRefused);
    }
    EXPECT_EQ(a.ReadLine(), kRefused);
  }
  EXPECT_TRUE(busy_seen);
  // Once the first is done, the next is served.
  EXPECT_EQ(b.ask(request(dir / "other.exe")), kRefused);
  EXPECT_NE(ReadFile(LogPath(dir)).find(" update от uid 0: " + big + "\n"), std::string::npos);
}

}  // namespace
}  // namespace vexlo::test
