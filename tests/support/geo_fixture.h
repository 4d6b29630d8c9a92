#pragma once
// Geo data files for tests, encoded with protoc from the text files in tests/support/geo
// (or from a test's own text) into a temporary asset folder.
#include <optional>
#include <string>

#include "support/subprocess.h"

namespace vexlo::test {

// Encodes `text` (protocol-buffers text form) as message vexlo.geo.`message`
// ("GeoSiteList" or "GeoIPList") into `out_path`. Fails the calling test when protoc is
// missing or refuses the text.
void EncodeGeo(const std::string& message, const std::string& text, const std::string& out_path);

// A temporary asset folder holding geosite.dat and geoip.dat made from the fixtures; while it
// lives it is the engine's asset folder (the setting fenk.location.asset).
class GeoAssets {
 public:
  GeoAssets();
  ~GeoAssets();
  GeoAssets(const GeoAssets&) = delete;
  GeoAssets& operator=(const GeoAssets&) = delete;
  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  // "FENK_LOCATION_ASSET=<folder>" for a child engine.
  std::string env() const { return "FENK_LOCATION_ASSET=" + dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

}  // namespace vexlo::test
