/*
 * Decodes the value forms used across the document: addresses, port ranges, port lists, string and
 * network lists, and signed integer ranges. Strings pass through ResolveEnv first wherever "env:"
 * is allowed, and list strings are split by SplitComma. Range parsing is shared between the
 * single-range and the list decoders. Each decoder writes its output only after the whole value
 * has parsed.
 */
#include "infra/conf/common.h"

#include <charconv>

#include "common/platform/env_settings.h"

namespace vexlo::infra::conf {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Empty or all-whitespace input gives an empty view rather than a substring.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty string.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A setting named by the text after "env:", or the text itself.
std::string ResolveEnv(std::string_view text) {
  // An unset setting yields an empty string.
  if (text.substr(0, 4) == "env:") return common::platform::EnvSetting(text.substr(4)).value_or("");
  return std::string(text);
}

Error RangeOrderError(const PortRange& r) {
  return Error::New(kPackage, "invalid port range " + std::to_string(r.from) + " -> " + std::to_string(r.to));
}

Result<int32_t> ParseInt32(std::string_view s) {
  int32_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // One leading "+" is skipped because from_chars accepts only "-". The full-length check then
  // rejects trailing text such as "12x", and a bare "+" also fails.
  if (!s.empty() && *b == '+') ++b;
  auto r = std::from_chars(b, e, v);
  if (s.empty() || r.ec != std::errc() || r.ptr != e) return Error::New(kPackage, "invalid range string: " + std::string(s));
  return v;
}

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, Address& out) {
  if (!v.IsString()) return Error::New(kPackage, "invalid address: " + d.Raw(v)).Base(d.Mismatch(v, "a string"));
  out.address = common::net::ParseAddress(ResolveEnv(v.text()));
  return {};
}

Result<PortRange> ParsePortRange(std::string_view text) {
  std::string s = ResolveEnv(text);
  // The split is at the first "-", so "1000-2000" gives 1000 to 2000 and "80" gives 80 to 80;
  // order is not checked here.
  auto dash = s.find('-');
  auto from = common::net::PortFromString(std::string_view(s).substr(0, dash));
  if (!from) return from.error();
  PortRange r{*from, *from};
  if (dash != std::string::npos) {
    auto to = common::net::PortFromString(std::string_view(s).substr(dash + 1));
    if (!to) return to.error();
    r.to = *to;
  }
  return r;
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, PortRange& out) {
  PortRange r;
  // AsUint64 fails for negative or fractional numbers, which then fall through to the error
  // branch.
  if (v.IsNumber() && v.AsUint64()) {
    uint64_t n = *v.AsUint64();
    if (n > 65535) return Error::New(kPackage, "invalid port range: " + std::to_string(n));
    r = {static_cast<uint32_t>(n), static_cast<uint32_t>(n)};
  } else if (v.IsString()) {
    auto parsed = ParsePortRange(v.text());
    // Only the raw text is reported; the cause from ParsePortRange is dropped.
    if (!parsed) return Error::New(kPackage, "invalid port range: " + d.Raw(v));
    r = *parsed;
  } else {
    return Error::New(kPackage, "invalid port range: " + d.Raw(v));
  }
  // Applies to both forms, e.g. "90-80" fails as "invalid port range 90 -> 80".
  if (r.from > r.to) return RangeOrderError(r);
  out = r;
  return {};
}

common::net::PortList PortList::Build() const {
  common::net::PortList out;
  for (const auto& r : range) out.range.push_back({r.from, r.to});
  return out;
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, PortList& out) {
  PortList list;
  if (v.IsNumber()) {
    auto n = v.AsUint64();
    if (!n || *n > UINT32_MAX)
      return Error::New(kPackage, "invalid port: " + d.Raw(v)).Base(d.Mismatch(v, "a port number"));
    // A number up to UINT32_MAX is accepted here, unlike PortRange's 65535 limit, and zero leaves
    // the list empty.
    if (*n != 0) list.range.push_back({static_cast<uint32_t>(*n), static_cast<uint32_t>(*n)});
  } else if (v.IsString()) {
    for (const auto& raw_item : SplitComma(v.text())) {
      std::string_view item = Trim(raw_item);
      // Blank items are skipped, so "80, ,443," gives two ports.
      if (item.empty()) continue;
      // Any item naming a setting goes through range parsing, so the setting may hold either one
      // port or a range.
      if (item.find('-') != std::string_view::npos || item.find("env:") != std::string_view::npos) {
        auto r = ParsePortRange(item);
        // Turns an inverted range into an error so that both failures share the message below.
        if (r && r->from > r->to) r = RangeOrderError(*r);
        if (!r) return Error::New(kPackage, "invalid port range: " + std::string(item)).Base(r.error());
        list.range.push_back(*r);
      } else {
        auto p = common::net::PortFromString(item);
        if (!p) return Error::New(kPackage, "invalid port: " + std::string(item)).Base(p.error());
        list.range.push_back({*p, *p});
      }
    }
  } else {
    return Error::New(kPackage, "invalid port: " + d.Raw(v)).Base(d.Mismatch(v, "a port list"));
  }
  // On any failure above, out keeps its previous contents.
  out = std::move(list);
  return {};
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, StringList& out) {
  auto bad = [&] { return Error::New(kPackage, "unknown format of a string list: " + d.Raw(v)); };
  StringList list;
  if (v.IsArray()) {
    for (const auto& item : v.items()) {
      if (!item.IsString()) return bad();
      list.items.push_back(item.text());
    }
  } else if (v.IsString()) {
    // Pieces are not trimmed: "a, b" gives "a" and " b".
    list.items = SplitComma(v.text());
  } else {
    return bad();
  }
  out = std::move(list);
  return {};
}

common::net::Network ParseNetwork(std::string_view text) {
  // Only case is folded; spaces are not removed.
  std::string n = ToLower(text);
  if (n == "tcp") return common::net::Network::TCP;
  if (n == "udp") return common::net::Network::UDP;
  if (n == "unix") return common::net::Network::UNIX;
  return common::net::Network::Unknown;
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, NetworkList& out) {
  StringList names;
  if (auto err = DecodeValue(d, v, names)) return err;
  NetworkList list;
  // Names come from StringList without trimming, so "tcp, udp" yields TCP and Unknown.
  for (const auto& n : names.items) list.items.push_back(ParseNetwork(n));
  out = std::move(list);
  return {};
}

common::net::NetworkList BuildNetworkList(const std::optional<NetworkList>& list) {
  // A present but empty list stays empty rather than falling back to TCP.
  if (!list) return common::net::NetworkList{{common::net::Network::TCP}};
  return common::net::NetworkList{list->items};
}

Result<Int32Range> ParseInt32Range(std::string_view s) {
  Int32Range r;
  if (!s.empty()) {
    // A leading "-" belongs to the first number; the split is at the next "-".
    size_t dash = s.find('-', s[0] == '-' ? 1 : 0);
    if (dash == std::string_view::npos) {
      auto one = ParseInt32(s);
      if (!one) return one.error();
      r.left = r.right = *one;
    } else {
      auto a = ParseInt32(s.substr(0, dash));
      auto b = ParseInt32(s.substr(dash + 1));
      // If either half fails, one message carrying the whole text is returned, e.g. for "5-x".
      if (!a || !b) return Error::New(kPackage, "invalid range string: " + std::string(s));
      r.left = *a;
      r.right = *b;
    }
  }
  // Normalizes order: "9-2" keeps left 9 and right 2 but gives from 2 and to 9. "-5-3" splits
  // after its sign into -5 and 3.
  r.from = std::min(r.left, r.right);
  r.to = std::max(r.left, r.right);
  return r;
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, Int32Range& out) {
  auto bad = [](Error cause = {}) {
    return Error::New(kPackage, "Invalid integer range, expected either string of form \"1-2\" or plain integer.")
        .Base(std::move(cause));
  };
  Int32Range r;
  if (v.IsNumber()) {
    auto i = v.AsInt64();
    // AsInt64 fails on fractions, and values outside int32 are rejected before the narrowing cast.
    if (!i || *i < INT32_MIN || *i > INT32_MAX) return bad();
    r.left = r.right = r.from = r.to = static_cast<int32_t>(*i);
  } else if (v.IsString()) {
    auto parsed = ParseInt32Range(v.text());
    if (!parsed) return bad(parsed.error());
    r = *parsed;
  } else {
    return bad(d.Mismatch(v, "an integer range"));
  }
  out = r;
  return {};
}

}  // namespace vexlo::infra::conf
