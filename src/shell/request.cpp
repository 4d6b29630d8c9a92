/*
 * Converts between control-channel lines and the Request and Response structs. DecodeRequest
 * parses one JSON line and copies string members into Request fields through a table of member
 * pointers. EncodeResponse builds a JSON object member by member, so keys come out in the order
 * they are pushed, and ends the reply with one line feed.
 */
#include "shell/request.h"

#include <cstdint>

#include "common/encoding/utf8.h"
#include "common/json/json.h"

namespace vexlo::shell {

namespace {

// Every reply is valid JSON text whatever a log line or an error holds.
common::json::Value text(std::string_view s) { return common::json::Value::string(common::encoding::ValidUtf8(s)); }

}  // namespace

std::optional<Request> DecodeRequest(std::string_view line) {
  auto parsed = common::json::parse(line);
  if (!parsed.value) return std::nullopt;
  Request req;
  const common::json::Value& v = *parsed.value;
  // A literal null decodes to a Request with every field empty, the same as an object with no
  // known keys.
  if (v.IsNull()) return req;
  if (!v.IsObject()) return std::nullopt;
  struct Field {
    const char* key;
    std::string Request::*member;
  };
  static constexpr Field kFields[] = {{"cmd", &Request::cmd},
                                      {"config", &Request::config},
                                      {"server", &Request::server},
                                      {"name", &Request::name},
                                      {"path", &Request::path}};
  // Members in document order: a later key naming the same field overrides an earlier one.
  for (const auto& m : v.members()) {
    for (const auto& f : kFields) {
      // Each member is checked against the five keys. The first case-insensitive match takes it,
      // so "CMD" fills cmd just as "cmd" does. A member matching none falls out of the inner loop
      // and is skipped.
      if (!common::json::EqualFold(m.key, f.key)) continue;
      if (m.value.IsString())
        req.*f.member = m.value.text();
      else if (!m.value.IsNull())
        return std::nullopt;
      break;
    }
  }
  return req;
}

std::string EncodeResponse(const Response& r) {
  auto obj = common::json::Value::object();
  obj.members().push_back({"ok", common::json::Value::boolean(r.ok)});
  if (!r.error.empty()) obj.members().push_back({"error", text(r.error)});
  if (r.status) {
    const TunnelStatus& s = *r.status;
    auto st = common::json::Value::object();
    st.members().push_back({"state", text(s.state)});
    // since is written even when unset; it then reads as the year-one instant in UTC.
    st.members().push_back({"since", text(FormatLocalTime(s.since))});
    if (!s.server.empty()) st.members().push_back({"server", text(s.server)});
    if (!s.error.empty()) st.members().push_back({"error", text(s.error)});
    st.members().push_back({"version", text(s.version)});
    obj.members().push_back({"status", std::move(st)});
  }
  if (!r.lines.empty()) {
    auto lines = common::json::Value::array();
    for (const auto& l : r.lines) lines.items().push_back(text(l));
    obj.members().push_back({"lines", std::move(lines)});
  }
  std::string out = common::json::to_string(obj);
  out += '\n';
  return out;
}

}  // namespace vexlo::shell
