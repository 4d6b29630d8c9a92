/*
 * Rewrites a client's engine configuration so that its only inbound is a local SOCKS listener. The
 * text is parsed and every number is rounded through a double. The inbounds are then replaced, a
 * default log level is added where none exists, and the document is written back with sorted keys.
 */
#include "shell/local_inbound.h"

#include "common/json/json.h"

namespace vexlo::shell {

using common::json::Member;
using common::json::Value;

namespace {

// Numbers are carried as doubles: each literal becomes the double it reads as, written back in
// its shortest exact form (so integers beyond 2^53 lose precision).
void NumbersAsDoubles(Value& v) {
  if (v.IsNumber()) {
    // Example: the literal 9007199254740993 reads as the double 9007199254740992 and is written
    // back as that.
    v = Value::number(v.AsDouble());
  } else if (v.IsArray()) {
    for (auto& item : v.items()) NumbersAsDoubles(item);
  } else if (v.IsObject()) {
    for (auto& m : v.members()) NumbersAsDoubles(m.value);
  }
}

}  // namespace

Result<std::string> WithLocalInbound(const std::string& config) {
  auto parsed = common::json::parse(config);
  if (!parsed.value) return Error::New("конфиг сервера не читается: " + parsed.error.message);
  if (!parsed.value->IsObject())
    return Error::New("конфиг сервера не читается: json: cannot unmarshal " +
                      std::string(common::json::TypeName(parsed.value->type())) + " into a document object");
  Value doc = std::move(*parsed.value);
  NumbersAsDoubles(doc);

  Value inbound = Value::object({
      {"tag", Value::string("socks")},
      {"port", Value::number(kLocalSocksPort)},
      {"listen", Value::string("127.0.0.1")},
      {"protocol", Value::string("socks")},
      {"settings", Value::object({{"udp", Value::boolean(true)}, {"auth", Value::string("noauth")}})},
      {"sniffing", Value::object({{"enabled", Value::boolean(true)},
                                  {"destOverride", Value::array({Value::string("http"), Value::string("tls"),
                                                                 Value::string("quic")})},
                                  {"routeOnly", Value::boolean(true)}})},
  });
  // Whatever "inbounds" held, of any type, is removed before the single local inbound goes in.
  doc.erase("inbounds");
  doc.set("inbounds", Value::array({std::move(inbound)}));
  // An existing "log" is left as it is, whatever its type.
  if (!doc.find("log")) doc.set("log", Value::object({{"loglevel", Value::string("warning")}}));

  common::json::WriteOptions opt;
  // Sorted keys make the output the same for documents that differ only in key order.
  opt.sort_keys = true;
  return common::json::to_string(doc, opt);
}

}  // namespace vexlo::shell
