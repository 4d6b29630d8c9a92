/*
 * Turns protocol-buffers text into geo data files by running protoc --encode against geo.proto in
 * tests/support/geo. The command goes through sh, with every path in single quotes. GeoAssets
 * encodes both fixture lists into its temporary folder and points the fenk.location.asset setting
 * there. Its destructor puts back the value read in its constructor, including no value.
 */
#include "support/geo_fixture.h"

#include <gtest/gtest.h>

#include "common/platform/env_settings.h"
#include "support/paths.h"

namespace vexlo::test {

namespace {

const std::string kGeoDir = ::vexlo::test::SourceDir() + "/tests/support/geo";

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

void EncodeGeo(const std::string& message, const std::string& text, const std::string& out_path) {
  ASSERT_TRUE(HaveProgram("protoc")) << "protoc is missing (scripts/setup.sh installs protobuf-compiler)";
  TempDir tmp;
  WriteFile(tmp / "in.txt", text);
  auto r = run({"sh", "-c",
                "protoc -I " + quoted(kGeoDir) + " --encode=vexlo.geo." + message + " " + quoted(kGeoDir + "/geo.proto") +
                    " < " + quoted(tmp / "in.txt") + " > " + quoted(out_path)});
  // The failure message carries protoc's output.
  ASSERT_EQ(r.exit_code, 0) << r.out;
}

GeoAssets::GeoAssets() : previous_(common::platform::EnvSetting("fenk.location.asset")) {
  EncodeGeo("GeoSiteList", ReadFile(kGeoDir + "/geosite.txt"), dir_ / "geosite.dat");
  EncodeGeo("GeoIPList", ReadFile(kGeoDir + "/geoip.txt"), dir_ / "geoip.dat");
  common::platform::SetEnvSetting("fenk.location.asset", dir_.path());
}

GeoAssets::~GeoAssets() { common::platform::SetEnvSetting("fenk.location.asset", previous_); }

}  // namespace vexlo::test
