/*
 * Turns an inbound's sniffing JSON into the proxyman sniffing record. BuildSniffing decodes the
 * raw value into SniffingConfig through DecodeValue, then Build copies the flags across and
 * normalises the two optional lists. A decoding error returns before Build runs.
 */
#include "infra/conf/sniffing.h"

namespace vexlo::infra::conf {

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, SniffingConfig& out) {
  return ObjectReader(d, v)("enabled", out.enabled)("destOverride", out.dest_override)(
             "domainsExcluded", out.domains_excluded)("metadataOnly", out.metadata_only)("routeOnly", out.route_only)
      .Done();
}

Result<app::proxyman::SniffingConfig> SniffingConfig::Build() const {
  app::proxyman::SniffingConfig out;
  out.enabled = enabled;
  out.metadata_only = metadata_only;
  out.route_only = route_only;
  // An absent list leaves destination_override empty. The first unknown name fails the whole
  // build. Duplicates are kept, so "tls" followed by "ssl" pushes "tls" twice.
  if (dest_override) {
    for (const auto& p : dest_override->items) {
      std::string name = ToLower(p);
      if (name == "http" || name == "quic") {
        out.destination_override.push_back(name);
      } else if (name == "tls" || name == "https" || name == "ssl") {
        out.destination_override.push_back("tls");
      } else if (name == "fakedns" || name == "fakedns+others") {
        out.destination_override.push_back("fakedns");
      } else {
        return Error::New(kPackage, "unknown protocol: " + p);
      }
    }
  }
  // An absent list leaves domains_excluded empty; entries keep their JSON order.
  if (domains_excluded) {
    for (const auto& e : domains_excluded->items) {
      // A pattern is matched against the lower-cased domain as written: lower-casing it
      // would change escapes such as \D or \S.
      out.domains_excluded.push_back(e.rfind("regexp:", 0) == 0 ? e : ToLower(e));
    }
  }
  return out;
}

Result<app::proxyman::SniffingConfig> BuildSniffing(const RawJSON& sniffing) {
  Decoder d(sniffing.doc);
  SniffingConfig c;
  if (auto err = Decode(d, sniffing.value, c)) return err;
  return c.Build();
}

}  // namespace vexlo::infra::conf
