/*
 * Tests log message formatting, the queued general writer and the process-wide handler stack. A
 * general writer passes lines through a bounded queue to a background task that opens its target
 * on demand, drops lines when the queue is full and ends when idle. Installed handlers stack over
 * the registered one, and the level of the top handler decides which messages are made at all.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/errors/logging.h"
#include "common/log/handler.h"
#include "common/log/message.h"
#include "common/log/writer.h"
#include "support/subprocess.h"

using namespace vexlo;
using namespace vexlo::common::log;
using namespace std::chrono_literals;

namespace {

TEST(Messages, TextForms) {
  Error inner = Error::New("x").AtError();
  Error err = Error::New("app/proxyman/inbound", "failed").Base(inner);
  // The text joins path, message and cause with " > "; the general message prints Error, the
  // severity set on the cause.
  EXPECT_EQ(err.String(), "app/proxyman/inbound: failed > x");
  EXPECT_EQ(GeneralMessage(err.Severity(), err).String(), "[Error] app/proxyman/inbound: failed > x");

  AccessMessage a;
  a.from = "1.2.3.4:5";
  a.to = "tcp:example.com:443";
  EXPECT_EQ(a.String(), "from 1.2.3.4:5 accepted tcp:example.com:443");
  // Optional fields appear only when set: the detour in brackets, then the reason, then the email
  // suffix.
  a.status = AccessStatus::Rejected;
  a.detour = "proxy";
  a.reason = "blocked";
  a.email = "u@x";
  EXPECT_EQ(a.String(), "from 1.2.3.4:5 rejected tcp:example.com:443 [proxy] blocked email: u@x");

  DNSLog d;
  d.server = "localhost";
  d.status = "got answer:";
  d.domain = "a.test";
  d.result = {"192.0.2.1", "2001:db8::1"};
  EXPECT_EQ(d.String(), "localhost got answer: a.test -> [192.0.2.1, 2001:db8::1]");
  // Elapsed time and error are appended only once set, the error inside angle brackets.
  d.elapsed = 1500ms;
  d.error = Error::New("timeout");
  EXPECT_EQ(d.String(), "localhost got answer: a.test -> [192.0.2.1, 2001:db8::1] 1.5s <timeout>");
}

TEST(Messages, ShortDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},           {999ns, "999ns"},        {850us, "850\xC2\xB5s"}, {1500ns, "1.5\xC2\xB5s"},
      {12300us, "12.3ms"},   {1500ms, "1.5s"},        {2s, "2s"},            {123s, "2m3s"},
      {3600s, "1h0m0s"},     {3723500ms, "1h2m3.5s"}, {-1500ms, "-1.5s"},
  };
  // Below a second the largest fitting unit is used; from a second up, hours, minutes and seconds
  // are used with zero parts kept inside, e.g. 3723500 ms gives 1h2m3.5s.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(Messages, LogTimeForm) {
  std::string t = FormatLogTime(std::chrono::system_clock::now());
  ASSERT_EQ(t.size(), 26u) << t;  // YYYY/MM/DD HH:MM:SS.uuuuuu
  // Separators sit at fixed offsets: after the year, between date and time, and before the
  // microseconds.
  EXPECT_EQ(t[4], '/');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[19], '.');
}

// A target whose writes wait until the test opens the gate.
struct Gate {
  // Every field is guarded by mu; cv wakes both the test waiting for entered and any writer
  // waiting for open.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  std::vector<std::string> lines;
  int opens = 0;
  bool fail_open = false;
};

class GatedTarget : public LogTarget {
 public:
  explicit GatedTarget(Gate& g) : g_(g) {}
  // Signals entry, then holds the line until the gate opens; the wait releases the lock, so the
  // test can inspect and open the gate meanwhile.
  void Write(std::string_view line) override {
    std::unique_lock lock(g_.mu);
    g_.entered = true;
    g_.cv.notify_all();
    g_.cv.wait(lock, [&] { return g_.open; });
    g_.lines.emplace_back(line);
  }

 private:
  Gate& g_;
};

TargetOpener Gated(Gate& g) {
  // The opener captures g by reference, so the gate must outlive the writer that calls it.
  return [&g]() -> Result<std::unique_ptr<LogTarget>> {
    std::lock_guard lock(g.mu);
    if (g.fail_open) return Error::New("cannot open");
    ++g.opens;
    return std::unique_ptr<LogTarget>(std::make_unique<GatedTarget>(g));
  };
}

TEST(GeneralWriter, FloodIntoABlockedWriterDropsWithoutBlocking) {
  Gate g;
  GeneralWriter w(Gated(g));
  // The task takes first into the blocked target, so it no longer occupies the queue.
  ASSERT_TRUE(w.Write("first"));
  {
    // The task holds "first" inside the blocked target.
    std::unique_lock lock(g.mu);
    g.cv.wait(lock, [&] { return g.entered; });
  }
  // Starts at 1 to count first.
  size_t accepted = 1;
  for (int i = 0; i < 1000; ++i)
    if (w.Write("m" + std::to_string(i))) ++accepted;
  // Every call returned although nothing can be written; the queue holds at most 128.
  EXPECT_EQ(accepted, 1 + GeneralWriter::kQueueSize);
  {
    std::lock_guard lock(g.mu);
    g.open = true;
  }
  g.cv.notify_all();
  // Close drains the queue into the now open target before returning; the last accepted line is
  // m127 because later writes were dropped, not queued.
  w.Close();
  EXPECT_EQ(g.lines.size(), accepted);
  // Each written line ends with CRLF after the message.
  EXPECT_NE(g.lines.front().find(" first\r\n"), std::string::npos);
  EXPECT_NE(g.lines.back().find(" m127\r\n"), std::string::npos);
  // Write refuses once the writer is closed.
  EXPECT_FALSE(w.Write("after close"));
}

TEST(GeneralWriter, TaskEndsWhenIdleAndQueuedMessagesWaitForTheTarget) {
  Gate g;
  g.open = true;
  g.fail_open = true;
  // The short 50 ms argument lets the task idle out within WaitUntil.
  GeneralWriter w(Gated(g), 50ms);
  ASSERT_TRUE(w.Write("a"));
  ASSERT_TRUE(test::WaitUntil([&] { return !w.TaskRunning(); }));  // could not open: ended
  {
    std::lock_guard lock(g.mu);
    g.fail_open = false;
    EXPECT_TRUE(g.lines.empty());
  }
  // a stayed queued after the failed open, so the new task writes a before b.
  ASSERT_TRUE(w.Write("b"));
  ASSERT_TRUE(test::WaitUntil([&] { return !w.TaskRunning(); }));  // wrote both, then idled out
  ASSERT_TRUE(w.Write("c"));
  w.Close();
  std::lock_guard lock(g.mu);
  ASSERT_EQ(g.lines.size(), 3u);
  EXPECT_NE(g.lines[0].find(" a\r\n"), std::string::npos);
  EXPECT_NE(g.lines[1].find(" b\r\n"), std::string::npos);
  EXPECT_EQ(g.opens, 2);  // the idle task closed its target; a new one opened it again
}

TEST(GeneralWriter, FileTargetAppendsWithOwnerOnlyPermissions) {
  std::string path = test::MakeTempDir() + "/engine.log";
  test::WriteFile(path, "old\n");
  ::chmod(path.c_str(), 0600);
  std::string fresh = path + ".new";
  {
    GeneralWriter w(FileTarget(path));
    w.Write("one");
    GeneralWriter n(FileTarget(fresh));
    n.Write("two");
  }
  std::string text = test::ReadFile(path);
  EXPECT_EQ(text.substr(0, 4), "old\n");
  EXPECT_NE(text.find(" one\r\n"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GeneralWriter, PeerTextCannotEndOrForgeALine) {
  // The second text is built with an explicit length because it holds a NUL byte.
  struct Case {
    std::string_view text, escaped;
  } cases[] = {
      {"plain\ttab", "plain\ttab"},
      {std::string_view("a\nfrom 1.2.3.4 accepted x\r\0\x1b[2J\x7f\xc3\xa9", 34),
       "a\\nfrom 1.2.3.4 accepted x\\r\\x00\\x1b[2J\\x7f\xc3\xa9"},
  };
  test::TempDir dir;
  {
    GeneralWriter w(FileTarget(dir / "engine.log"));
    for (const auto& c : cases) {
      // Escaped turns CR, LF and other control bytes into backslash escapes but leaves tab and
      // valid UTF-8 as they are.
      EXPECT_EQ(Escaped(c.text), c.escaped);
      w.Write(std::string(c.text));
    }
  }
  std::istringstream lines(test::ReadFile(dir / "engine.log"));
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    // substr(27) skips the 26-character timestamp and its following space; the CR stays because
    // getline splits only on LF.
    EXPECT_EQ(line.substr(27), std::string(c.escaped) + "\r") << line;
  }
  // The escaped newline must not produce an extra line.
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

// Collects what reaches the process-wide handler.
struct Capture : Handler {
  std::mutex mu;
  std::vector<std::string> texts;
  void Handle(const Message& m) override {
    std::lock_guard lock(mu);
    texts.push_back(m.String());
  }
};

TEST(Handler, InstalledHandlersStackAndEngineErrorsCarryTheSession) {
  auto base = std::make_shared<Capture>();
  // RegisterHandler sets the base handler; InstallHandler pushes one on top that receives messages
  // until it is uninstalled.
  RegisterHandler(base);
  auto top = std::make_shared<Capture>();
  HandlerToken t = InstallHandler(top);

  // The session id stored in the context appears as [42] in the message.
  common::ValueContext conn = common::ValueContext().With(common::errors::kSessionIdKey, std::make_shared<const uint32_t>(42));
  common::errors::LogInfoInner(conn, "app/proxyman/inbound", Error::New("x"), "failed");
  common::errors::LogInfo(common::ValueContext(), "core", "plain ", 7);
  ASSERT_EQ(top->texts.size(), 2u);
  EXPECT_EQ(top->texts[0], "[Info] [42] app/proxyman/inbound: failed > x");
  EXPECT_EQ(top->texts[1], "[Info] core: plain 7");

  // Once the top handler is uninstalled, messages reach the base handler again.
  UninstallHandler(t);
  common::errors::LogWarning(common::ValueContext(), "core", "to base");
  EXPECT_EQ(top->texts.size(), 2u);
  ASSERT_EQ(base->texts.size(), 1u);
  EXPECT_EQ(base->texts[0], "[Warning] core: to base");

  common::errors::PrintDeprecatedFeatureWarning("A", "B");
  EXPECT_EQ(base->texts.back(),
            "[Warning] common/errors: This feature A is deprecated, will be removed soon and being migrated to B. Please "
            "update your config(s) according to release note and documentation before removal.");
  EXPECT_EQ(common::errors::PrintRemovedFeatureError("A", "").Message(),
            "The feature A has been removed. Please update your config(s) according to release note and documentation.");
  // Registers a console writer as the process-wide handler so that later tests do not log into
  // this test's capture.
  RegisterHandler(std::make_shared<GeneralWriter>(ConsoleTarget()));
}

}  // namespace

namespace {

// Keeps what it receives; writes general messages up to `level`.
class LevelCapture final : public Handler {
 public:
  explicit LevelCapture(Severity level) : level_(level) {}
  void Handle(const Message& msg) override {
    std::lock_guard lock(mu);
    seen.push_back(msg.String());
  }
  // Reports the least severe level this handler writes, which Wanted consults.
  Severity MostVerbose() const override { return level_; }
  std::mutex mu;
  std::vector<std::string> seen;

 private:
  Severity level_;
};

}  // namespace

// Messages less severe than the handler in charge writes are not made; a message whose cause
// is severe enough still arrives, and the previous handler's level returns when it goes.
TEST(Handlers, MessagesTheLogWouldDropAreNotMade) {
  auto below = std::make_shared<LevelCapture>(Severity::Debug);
  auto warning = std::make_shared<LevelCapture>(Severity::Warning);
  HandlerToken t1 = InstallHandler(below);
  HandlerToken t2 = InstallHandler(warning);
  // Only the top handler's level counts: Info is refused although the Debug handler below would
  // accept it.
  EXPECT_FALSE(Wanted(Severity::Info));
  EXPECT_TRUE(Wanted(Severity::Warning));
  // quiet is not made at all and reaches neither handler; the message whose cause is at Error
  // passes although it is logged at Info.
  common::errors::LogInfo({}, "test", "quiet");
  common::errors::LogWarning({}, "test", "loud");
  common::errors::LogInfoInner({}, "test", Error::New("cause").AtError(), "raised by its cause");
  UninstallHandler(t2);
  // Uninstalling the Warning handler brings back the Debug level of the one below.
  EXPECT_TRUE(Wanted(Severity::Debug));
  common::errors::LogDebug({}, "test", "detail");
  UninstallHandler(t1);
  ASSERT_EQ(warning->seen.size(), 2u);
  EXPECT_NE(warning->seen[0].find("loud"), std::string::npos);
  EXPECT_NE(warning->seen[1].find("raised by its cause"), std::string::npos);
  ASSERT_EQ(below->seen.size(), 1u);
  EXPECT_NE(below->seen[0].find("detail"), std::string::npos);
}
