/*
 * Reads the blackhole outbound's settings and builds its typed config, mapping the response
 * object's "type" to an HTTP or a none response.
 */
#include "infra/conf/blackhole.h"

#include "proxy/blackhole/config.h"

namespace vexlo::infra::conf {

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, BlackholeConfig& out) {
  return ObjectReader(d, v)("response", out.response).Done();
}

Result<common::serial::TypedMessage> BlackholeConfig::Build() const {
  proxy::blackhole::Config c;
  if (response) {
    Decoder d(response->doc);
    std::string type;
    Status st = ObjectReader(d, response->value)("type", type).Done();
    std::string kind = ToLower(type);
    // An absent type counts as none, and matching ignores case, so "HTTP" selects HTTPResponse;
    // any other name fails.
    if (!st && kind != "" && kind != "none" && kind != "http") st = Error::New(kPackage, "unknown config id: " + kind);
    if (st) return Error::New(kPackage, "Config: Failed to parse Blackhole response config.").Base(st);
    if (kind == "http") {
      c.response = common::serial::ToTypedMessage(proxy::blackhole::HTTPResponse{});
    } else {
      c.response = common::serial::ToTypedMessage(proxy::blackhole::NoneResponse{});
    }
  }
  // Without a response section, c.response stays unset.
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
