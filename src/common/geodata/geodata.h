#pragma once
// Geo data files ("geoip.dat", "geosite.dat" and external lists in the same form): a list of
// entries, each beginning with its upper-case country code. An entry is found by scanning
// the file record by record and only that entry is decoded.
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vexlo::common::geodata {

struct Attribute {
  std::string key;
  bool bool_value = false;
  int64_t int_value = 0;
};

// A domain entry of a routing rule or a site list.
struct Domain {
  enum class Type : uint8_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };
  Type type = Type::Plain;
  std::string value;
  std::vector<Attribute> attribute;
  friend bool operator==(const Domain& a, const Domain& b) { return a.type == b.type && a.value == b.value; }
};

struct CIDR {
  std::vector<uint8_t> ip;  // 4 or 16 bytes
  uint32_t prefix = 0;
  friend bool operator==(const CIDR&, const CIDR&) = default;
};

struct GeoIP {
  std::string country_code;
  std::vector<CIDR> cidr;
  bool reverse_match = false;
  std::string file;  // the geo file the list came from (empty for inline CIDRs)
};

struct GeoSite {
  std::string country_code;
  std::vector<Domain> domain;
};

// The folder of the geo files: the setting fenk.location.asset, else the folder of the
// executable.
std::string AssetDir();
// The path of a geo file: `file` must be a plain name (no "/", not "." or "..", no control
// characters), so that only files inside the asset folder are read.
Result<std::string> AssetPath(std::string_view file);

// The entry of `code` among the records of a whole file; a record length beyond the end of
// the data is an error. Without a hit: "code not found in " + file + ": " + code.
Result<std::span<const uint8_t>> FindEntry(std::span<const uint8_t> data, std::string_view code, std::string_view file);
Result<GeoSite> DecodeGeoSite(std::span<const uint8_t> entry);
Result<GeoIP> DecodeGeoIP(std::span<const uint8_t> entry);

// Opens `file` in the asset folder (a regular file only) and returns a copy of the entry of
// `code`.
Result<std::vector<uint8_t>> LoadFile(std::string_view file, std::string_view code);

// Loads and decodes lists, keeping each (file, code) pair decoded once for the lifetime of
// the loader (one configuration build).
class Loader {
 public:
  Result<std::shared_ptr<const GeoSite>> Site(std::string_view file, std::string_view code);
  Result<std::shared_ptr<const GeoIP>> IP(std::string_view file, std::string_view code);

 private:
  using Key = std::pair<std::string, std::string>;
  std::mutex mu_;
  std::map<Key, std::shared_ptr<const GeoSite>> sites_;
  std::map<Key, std::shared_ptr<const GeoIP>> ips_;
};

}  // namespace vexlo::common::geodata
