/*
 * Checks the log feature end to end. An Instance built from a Config takes over the process's
 * logging, writes error and access records to files, and hands logging back to the base handler on
 * Close or when creation fails. Each fixture test first registers a Capture as the base handler,
 * so any message that reaches it shows the feature was not installed at that moment. The error and
 * access files are read only after Close has returned. The Mask test calls ParseAddressMask and
 * MaskAddresses directly, without an Instance.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/log/log.h"
#include "app/log/mask.h"
#include "common/errors/logging.h"
#include "common/log/access.h"
#include "common/registry.h"
#include "core/instance.h"
#include "cmd/register_all.h"
#include "support/subprocess.h"

using namespace vexlo;
using namespace vexlo::app::log;
using vexlo::common::log::Severity;

namespace {

struct Capture : vexlo::common::log::Handler {
  std::mutex mu;
  std::vector<std::string> texts;
  void Handle(const vexlo::common::log::Message& m) override {
    std::lock_guard lock(mu);
    texts.push_back(m.String());
  }
  size_t size() {
    std::lock_guard lock(mu);
    return texts.size();
  }
};

class LogFeature : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new Capture is registered before each test, so size() counts only the messages that
    // escaped any installed log feature in that test.
    base_ = std::make_shared<Capture>();
    vexlo::common::log::RegisterHandler(base_);
    dir_ = test::MakeTempDir();
  }
  // Unregisters the Capture so that nothing logs into it after the fixture is gone.
  void TearDown() override { vexlo::common::log::RegisterHandler(nullptr); }

  // Both logs go to files in the test's own temp dir. Only the error log's level varies, since the
  // access log takes no level here.
  Config FileConfig(Severity level) {
    Config c;
    c.error_log_type = LogType::File;
    c.error_log_path = dir_ + "/error.log";
    c.error_log_level = level;
    c.access_log_type = LogType::File;
    c.access_log_path = dir_ + "/access.log";
    return c;
  }
  std::string ErrorLog() { return test::ReadFile(dir_ + "/error.log"); }
  std::string AccessLog() { return test::ReadFile(dir_ + "/access.log"); }

  std::shared_ptr<Capture> base_;
  std::string dir_;
};

// Sends one message at each of the four severities, all from "test", so the lines that reach the
// file show which severities a level lets through.
void LogAll() {
  common::ValueContext ctx;
  common::errors::LogDebug(ctx, "test", "m-debug");
  common::errors::LogInfo(ctx, "test", "m-info");
  common::errors::LogWarning(ctx, "test", "m-warning");
  common::errors::LogError(ctx, "test", "m-error");
}

TEST_F(LogFeature, EachLevelWritesItsSeveritiesAndMoreSevere) {
  struct Case {
    Severity level;
    bool debug, info, warning, error;
  } cases[] = {
      {Severity::Debug, true, true, true, true},
      {Severity::Info, false, true, true, true},
      {Severity::Warning, false, false, true, true},
      {Severity::Error, false, false, false, true},
  };
  for (const auto& c : cases) {
    // The error log is removed before each case, so the lines found come only from that case's
    // Instance and not from an earlier level.
    std::remove((dir_ + "/error.log").c_str());
    auto g = Instance::New(common::ValueContext(), FileConfig(c.level));
    ASSERT_TRUE(g) << g.error().String();
    LogAll();
    ASSERT_FALSE((*g)->Close());
    std::string log = ErrorLog();
    SCOPED_TRACE(log);
    EXPECT_EQ(log.find("[Debug] test: m-debug") != std::string::npos, c.debug);
    EXPECT_EQ(log.find("[Info] test: m-info") != std::string::npos, c.info);
    EXPECT_EQ(log.find("[Warning] test: m-warning") != std::string::npos, c.warning);
    // The Error line is matched together with its CRLF ending, which also checks the line
    // terminator that the file writer uses.
    EXPECT_EQ(log.find("[Error] test: m-error\r\n") != std::string::npos, c.error);
    // The feature's own start-up message is logged at Debug, so it shows up only at the Debug
    // level.
    EXPECT_EQ(log.find("[Debug] app/log: Logger started") != std::string::npos, c.debug);
  }
  EXPECT_EQ(base_->size(), 0u);  // nothing leaked to the base handler while installed
}

// LogInfoInner logs at Info, but its first cause was raised with AtError. The written line takes
// the cause's Error severity, so it passes the Warning level and is named with the cause after " >
// ". The second cause has no raised severity, so "quiet" stays at Info and is filtered out.
TEST_F(LogFeature, CauseSeverityDecidesAndIsNamed) {
  auto g = Instance::New(common::ValueContext(), FileConfig(Severity::Warning));
  ASSERT_TRUE(g);
  common::errors::LogInfoInner(common::ValueContext(), "test", Error::New("disk").AtError(), "write failed");
  common::errors::LogInfoInner(common::ValueContext(), "test", Error::New("minor"), "quiet");
  ASSERT_FALSE((*g)->Close());
  std::string log = ErrorLog();
  EXPECT_NE(log.find("[Error] test: write failed > disk"), std::string::npos) << log;
  EXPECT_EQ(log.find("quiet"), std::string::npos);
}

TEST_F(LogFeature, AccessAndDnsLogs) {
  // Runs once without and once with enable_dns_log. The access line is written both times, and the
  // DNS record only when the flag is on.
  for (bool dns : {false, true}) {
    std::remove((dir_ + "/access.log").c_str());
    Config c = FileConfig(Severity::Warning);
    c.enable_dns_log = dns;
    auto g = Instance::New(common::ValueContext(), c);
    ASSERT_TRUE(g);
    vexlo::common::log::AccessMessage a;
    a.from = "192.0.2.1:1000";
    a.to = "tcp:example.com:80";
    vexlo::common::log::Record(a);
    vexlo::common::log::DNSLog d;
    d.server = "localhost";
    d.domain = "a.test";
    d.status = "got answer:";
    vexlo::common::log::Record(d);
    ASSERT_FALSE((*g)->Close());
    std::string log = AccessLog();
    EXPECT_NE(log.find("from 192.0.2.1:1000 accepted tcp:example.com:80\r\n"), std::string::npos) << log;
    // The DNS record has no answers set, so its text ends in an empty list, "[]".
    EXPECT_EQ(log.find("localhost got answer: a.test -> []") != std::string::npos, dns) << log;
  }
}

TEST_F(LogFeature, MaskingAppliesToWrittenText) {
  Config c = FileConfig(Severity::Info);
  c.mask_address = "half";
  auto g = Instance::New(common::ValueContext(), c);
  ASSERT_TRUE(g);
  // With "half", the IPv4 address keeps its first two octets and the IPv6 address becomes its /32
  // prefix.
  common::errors::LogWarning(common::ValueContext(), "test", "from 192.168.10.20 to 2001:db8:1234:5678::1");
  ASSERT_FALSE((*g)->Close());
  EXPECT_NE(ErrorLog().find("from 192.168.*.* to 2001:db8::/32"), std::string::npos) << ErrorLog();
}

TEST(Mask, Forms) {
  struct Case {
    const char* mask;
    const char* in;
    const char* out;
  } cases[] = {
      {"half", "192.168.10.20", "192.168.*.*"},
      {"quarter", "192.168.10.20", "192.*.*.*"},
      {"full", "a 192.168.10.20 b", "a [Masked IPv4] b"},
      {"24+", "10.1.2.3:443", "10.1.2.*:443"},
      {"32+128", "10.1.2.3 fe80::1", "10.1.2.3 fe80::1"},
      {"full", "[2001:db8::1]:443", "[Masked IPv6]:443"},
      {"quarter", "2001:db8:aaaa::1", "2001::/16"},
      {"half", "at 12:34:56 ok", "at 12:34:56 ok"},  // not an address: left as it is
      {"+", "1.2.3.4 ::1", "[Masked IPv4] Masked IPv6"},
  };
  for (const auto& c : cases) {
    auto m = ParseAddressMask(c.mask);
    ASSERT_TRUE(m) << c.mask;
    EXPECT_EQ(MaskAddresses(c.in, *m), c.out) << c.mask << " " << c.in;
  }
  struct Bad {
    const char* mask;
    const char* error;
  } bad[] = {
      {"12+64", "app/log: Log Mask: ipv4 mask must be divisible by 8 and between 0-32"},
      {"40+0", "app/log: Log Mask: ipv4 mask must be divisible by 8 and between 0-32"},
      {"x+1", "app/log: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"8+129", "app/log: Log Mask: ipv6 mask must be between 0-128"},
      {"sixteen", "app/log: Log Mask: unknown mask sixteen"},
  };
  // IPv4 lengths must be a multiple of 8 no larger than 32, and IPv6 lengths must be at most 128.
  // A non-number fails with the integer parser's own text, and an unknown word is named in the
  // error.
  for (const auto& b : bad) {
    auto m = ParseAddressMask(b.mask);
    ASSERT_FALSE(m) << b.mask;
    EXPECT_EQ(m.error().String(), b.error);
  }
}

// The feature is installed while open, removed by Close, reinstalled by Start and removed again.
// Every failed creation below must leave the base handler in charge.
TEST_F(LogFeature, NotLeftInstalledAfterCloseOrFailedCreation) {
  {
    auto g = Instance::New(common::ValueContext(), FileConfig(Severity::Debug));
    ASSERT_TRUE(g);
    common::errors::LogWarning(common::ValueContext(), "test", "while open");
    EXPECT_EQ(base_->size(), 0u);
    ASSERT_FALSE((*g)->Close());
    common::errors::LogWarning(common::ValueContext(), "test", "after close");
    // After Close, the warning reaches the base handler, which proves the feature uninstalled
    // itself.
    ASSERT_EQ(base_->size(), 1u);
    EXPECT_EQ(base_->texts.back(), "[Warning] test: after close");
    // Start puts it back.
    ASSERT_FALSE((*g)->Start());
    common::errors::LogWarning(common::ValueContext(), "test", "restarted");
    // The count is still 1 because the restarted feature took the message, and it is found in the
    // error log after the second Close.
    EXPECT_EQ(base_->size(), 1u);
    ASSERT_FALSE((*g)->Close());
    EXPECT_NE(ErrorLog().find("test: restarted"), std::string::npos);
  }

  // A file that cannot be opened fails creation; the half-made feature is gone.
  Config bad = FileConfig(Severity::Debug);
  // The parent directories do not exist, so the error log cannot be opened and creation fails.
  bad.error_log_path = dir_ + "/missing/dir/error.log";
  auto g = Instance::New(common::ValueContext(), bad);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().String().rfind("app/log: failed to initialize error logger > ", 0), 0u) << g.error().String();
  // The creation failure is reported at Warning severity, and its text starts with the
  // error-logger prefix.
  EXPECT_EQ(g.error().Severity(), Severity::Warning);
  common::errors::LogWarning(common::ValueContext(), "test", "after failure");
  // The base handler gets the next warning, so the half-built feature did not stay installed.
  EXPECT_EQ(base_->texts.back(), "[Warning] test: after failure");

  Config event = FileConfig(Severity::Debug);
  // No handler can be made for the Event log type, so the access logger fails with the message
  // checked below.
  event.access_log_type = LogType::Event;
  auto e = Instance::New(common::ValueContext(), event);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().String(),
            "app/log: failed to initialize access logger > app/log: unable to create log handler for Event");

  Config mask = FileConfig(Severity::Debug);
  // An invalid mask also fails creation, because 12 is not a multiple of 8.
  mask.mask_address = "12+64";
  EXPECT_FALSE(Instance::New(common::ValueContext(), mask));
}

TEST_F(LogFeature, FailedEngineBuildDoesNotKeepItsLogFeature) {
  // The log Config comes first in the app list, followed by a TypedMessage whose type name is
  // expected to be unknown, so core::New fails after it has seen the log config.
  cmd::RegisterAll();
  core::Config c;
  c.app.push_back(common::serial::ToTypedMessage(FileConfig(Severity::Debug)));
  c.app.push_back(common::serial::TypedMessage{"fenk.test.unknown.Config", nullptr});
  auto inst = core::New(c);
  ASSERT_FALSE(inst);
  common::errors::LogWarning(common::ValueContext(), "test", "after failed build");
  // ASSERT_GE is used because the failed build may send messages of its own to the base handler.
  // Only the last message is checked.
  ASSERT_GE(base_->size(), 1u);
  EXPECT_EQ(base_->texts.back(), "[Warning] test: after failed build");
}

TEST_F(LogFeature, NoneWritesNothing) {
  Config c;  // both types None
  c.error_log_level = Severity::Debug;
  auto g = Instance::New(common::ValueContext(), c);
  ASSERT_TRUE(g);
  LogAll();
  ASSERT_FALSE((*g)->Close());
  // Setting None on both logs still takes over logging, so even Debug messages reach neither a
  // file nor the base handler.
  EXPECT_EQ(base_->size(), 0u);
}

// Access messages are made only while the handler in charge writes them: the process's base
// handler does, a log feature only with an access log, and the one installed last decides.
TEST_F(LogFeature, AccessMessagesWantedOnlyWithAnAccessLog) {
  using vexlo::common::log::AccessWanted;
  EXPECT_TRUE(AccessWanted());
  Config none;
  auto quiet = Instance::New(common::ValueContext(), none);
  ASSERT_TRUE(quiet);
  // The None feature, installed last, has no access log, so access messages are not wanted.
  EXPECT_FALSE(AccessWanted());
  auto file = Instance::New(common::ValueContext(), FileConfig(Severity::Warning));
  ASSERT_TRUE(file);
  EXPECT_TRUE(AccessWanted());
  ASSERT_FALSE((*file)->Close());
  // Closing the file feature gives control back to the None feature. Closing that one then returns
  // it to the base handler, which wants access messages again.
  EXPECT_FALSE(AccessWanted());
  ASSERT_FALSE((*quiet)->Close());
  EXPECT_TRUE(AccessWanted());
}

}  // namespace
