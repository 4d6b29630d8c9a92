#include <gtest/gtest.h>

#include "core/version.h"
#include "support/subprocess.h"

using namespace vexlo;

namespace {

const std::string kFenk = std::string(VEXLO_BUILD_DIR) + "/fenk";

std::string Doc(const std::string& dir, const std::string& text) {
  std::string path = dir + "/config.json";
  test::write_file(path, text);
  return path;
}

TEST(Fenk, RunStartsAndStopsCleanlyOnSigterm) {
  std::string dir = test::make_temp_dir();
  std::string log = dir + "/error.log";
  std::string config = Doc(dir, R"(// only what this build has
{
  "log": {"loglevel": "info", "error": ")" + log + R"(", "access": "none"},
  "policy": {"levels": {"0": {"connIdle": 30}}},
  "version": {"min": "26.0"}
})");
  test::Child child({kFenk, "run", "-c", config}, {}, dir + "/out.txt");
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(log).find("Fenk " + core::Version() + " started") !=
                                            std::string::npos; }))
      << test::read_file(dir + "/out.txt");
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.stop(SIGTERM), 0) << test::read_file(dir + "/out.txt");
}

TEST(Fenk, BadDocumentExitsNonZeroWithTheErrorChain) {
  std::string dir = test::make_temp_dir();
  std::string config = Doc(dir, R"({"outbounds": [{"protocol": "foo", "tag": "proxy"}]})");
  const std::string chain =
      "infra/conf/serial: failed to parse json config > infra/conf: failed to build outbound config with tag proxy > "
      "infra/conf: failed to load outbound detour config for protocol foo > infra/conf: unknown config id: foo";
  for (const char* cmd : {"run", "test"}) {
    auto r = test::run({kFenk, cmd, "-c", config});
    EXPECT_NE(r.exit_code, 0) << cmd;
    EXPECT_NE(r.out.find(chain), std::string::npos) << cmd << ": " << r.out;
  }
  auto missing = test::run({kFenk, "run", "-c", dir + "/absent.json"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.out.find("failed to open config file"), std::string::npos) << missing.out;
}

TEST(Fenk, TestAndVersion) {
  std::string dir = test::make_temp_dir();
  auto ok = test::run({kFenk, "test", "-c", Doc(dir, R"({"log": {"loglevel": "none"}})")});
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
  EXPECT_NE(ok.out.find("Configuration OK."), std::string::npos);

  auto v = test::run({kFenk, "version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_NE(v.out.find("Fenk 26.3.27"), std::string::npos) << v.out;

  EXPECT_NE(test::run({kFenk}).exit_code, 0);
  EXPECT_NE(test::run({kFenk, "run"}).exit_code, 0);
}

}  // namespace
