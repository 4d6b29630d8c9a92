/*
 * Picks the default route from Windows route table text or Linux ip route output, and builds the
 * Windows command lines for the tunnel adapter. Both parsers split the text with lines() and
 * fields(), check metrics with decimal(), skip the tunnel's own routes and keep the lowest metric
 * below kMetricBound. The command builders only return argument vectors.
 */
#include "platform/network_setup.h"

#include <arpa/inet.h>

#include <charconv>
#include <string_view>

namespace vexlo::platform {

namespace {

// The first metric a route must beat.
constexpr long long kMetricBound = 0x40000000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits on runs of separators, so leading, trailing or repeated ones give no empty fields: " a\t
// b " gives {"a", "b"}. The views point into `line`.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The <= lets the piece after the last line feed through, so "a\nb\n" gives {"a", "b", ""} and
  // empty text gives one empty line; trailing carriage returns are cut from each.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool IsIp(std::string_view s) {
  std::string t(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

// A decimal integer of ASCII digits only; nothing when it has no digits or overflows.
std::optional<long long> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The digit check rejects a leading minus, which from_chars would accept; a value too large for
  // long long fails in from_chars.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  long long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string JoinText(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

Error NoDefaultRoute() { return Error::New("маршрут по умолчанию не найден"); }

Result<DefaultRoute> ParseDefaultRoute(std::string_view text) {
  std::optional<DefaultRoute> best;
  long long bound = kMetricBound;
  for (auto line : lines(text)) {
    auto f = fields(line);
    if (f.size() != 5 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0") continue;
    auto metric = decimal(f[4]);
    if (!metric) continue;
    if (f[2] == kAdapterGateway || f[3] == kAdapterAddress || f[2] == "On-link") continue;
    if (!IsIp(f[2]) || !IsIp(f[3])) continue;
    // Strict < keeps the first route on a tie: metrics 25, 25, 10 end on the 10, while 25, 25 keep
    // the first. The value is below kMetricBound, so it fits int.
    if (*metric < bound) {
      bound = *metric;
      best = DefaultRoute{std::string(f[2]), std::string(f[3]), static_cast<int>(*metric)};
    }
  }
  if (!best) return NoDefaultRoute();
  return *best;
}

Result<DefaultRoute> ParseIpDefaultRoute(std::string_view text) {
  std::optional<DefaultRoute> best;
  long long bound = kMetricBound;
  for (auto line : lines(text)) {
    auto f = fields(line);
    if (f.empty() || f[0] != "default") continue;
    DefaultRoute r;
    long long metric = 0;
    bool ok = true;
    // Stops one short so each keyword has a value after it; a keyword in the last field is ignored
    // and a repeated one overrides the earlier. For "default via G dev eth0 metric 100" this gives
    // gateway G, interface eth0, metric 100.
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      if (f[i] == "via") r.gateway = f[i + 1];
      if (f[i] == "dev") r.if_addr = f[i + 1];
      if (f[i] == "metric") {
        auto m = decimal(f[i + 1]);
        ok = ok && m.has_value();
        if (m) metric = *m;
      }
    }
    if (!ok || r.gateway.empty() || !IsIp(r.gateway)) continue;
    if (r.gateway == kAdapterGateway || r.if_addr == kAdapterName) continue;
    if (metric < bound) {
      bound = metric;
      r.metric = static_cast<int>(metric);
      best = r;
    }
  }
  if (!best) return NoDefaultRoute();
  return *best;
}

namespace windows_commands {

Argv RoutePrint() { return {"route", "print", "-4", "0.0.0.0"}; }
Argv RouteAddBypass(const std::string& address, const std::string& gateway) {
  return {"route", "add", address, "mask", "255.255.255.255", gateway, "metric", "1"};
}
Argv RouteDelete(const std::string& address) { return {"route", "delete", address}; }
Argv ShowInterfaces() { return {"netsh", "interface", "ipv4", "show", "interfaces"}; }
std::vector<Argv> ConfigureAdapter(int mtu) {
  const std::string name = JoinText({"name=", kAdapterName});
  return {
      {"netsh", "interface", "ipv4", "set", "address", name, "source=static", JoinText({"addr=", kAdapterAddress}),
       JoinText({"mask=", kAdapterMask}), JoinText({"gateway=", kAdapterGateway}), "gwmetric=1"},
      {"netsh", "interface", "ipv4", "set", "interface", kAdapterName, "metric=1", JoinText({"mtu=", std::to_string(mtu)})},
      {"netsh", "interface", "ipv4", "set", "dnsservers", name, "source=static", JoinText({"address=", kDnsFirst}),
       "validate=no"},
      {"netsh", "interface", "ipv4", "add", "dnsservers", name, JoinText({"address=", kDnsSecond}), "index=2",
       "validate=no"},
      {"netsh", "interface", "ipv6", "set", "interface", kAdapterName, "routerdiscovery=disabled"},
      FlushDns(),
  };
}
Argv FlushDns() { return {"ipconfig", "/flushdns"}; }

}  // namespace windows_commands

}  // namespace vexlo::platform
