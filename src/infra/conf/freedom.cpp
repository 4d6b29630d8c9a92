/*
 * Converts the "freedom" outbound settings into proxy::freedom::Config. Build first picks the
 * domain strategy. It then turns the optional fragment and each noise entry into runtime records
 * through BuildFragment and BuildNoise, which check ranges and decode packet bytes. Finally it
 * parses the redirect host and port. The first failing step returns its error.
 */
#include "infra/conf/freedom.h"

#include "common/encoding/base64.h"
#include "common/encoding/hex.h"
#include "common/errors/logging.h"
#include "common/net/destination.h"
#include "common/net/ip_or_domain.h"
#include "infra/conf/transport_internet.h"
#include "proxy/freedom/config.h"

namespace vexlo::infra::conf {

namespace {

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// Integer ranges of the fragment settings must not be negative.
Result<std::pair<uint64_t, uint64_t>> NonNegative(const Int32Range& r, const char* what) {
  // Only the start of the range is checked; the end is cast as it stands.
  if (r.from < 0) return err(std::string(what) + " can't be negative");
  return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(r.from), static_cast<uint64_t>(r.to)};
}

Result<proxy::freedom::Fragment> BuildFragment(const FragmentConfig& c) {
  proxy::freedom::Fragment f;
  std::string packets = ToLower(c.packets);
  // "tlshello" selects packets 0 to 1. A range such as "1-3" gives 1 and 3, and its start must be
  // at least 1, so 0 is reachable only through "tlshello". Empty packets leave both at their
  // defaults.
  if (packets == "tlshello") {
    f.packets_from = 0;
    f.packets_to = 1;
  } else if (!packets.empty()) {
    auto r = ParseInt32Range(c.packets);
    if (!r) return err("Invalid PacketsFrom").Base(r.error());
    if (r->left < 0 || r->right < 0) return err("Invalid PacketsFrom").Base(err("invalid range string: " + c.packets));
    // Kept in the order written.
    f.packets_from = static_cast<uint64_t>(r->left);
    f.packets_to = static_cast<uint64_t>(r->right);
    if (f.packets_from == 0) return err("PacketsFrom can't be 0");
  }
  // Length and interval are required, but maxSplit is optional. A length starting at 0 is
  // rejected, while an interval may start at 0.
  if (!c.length) return err("Length can't be empty");
  auto length = NonNegative(*c.length, "Length");
  if (!length) return length.error();
  std::tie(f.length_min, f.length_max) = *length;
  if (f.length_min == 0) return err("LengthMin can't be 0");
  if (!c.interval) return err("Interval can't be empty");
  auto interval = NonNegative(*c.interval, "Interval");
  if (!interval) return interval.error();
  std::tie(f.interval_min, f.interval_max) = *interval;
  if (c.max_split) {
    auto split = NonNegative(*c.max_split, "MaxSplit");
    if (!split) return split.error();
    std::tie(f.max_split_min, f.max_split_max) = *split;
  }
  return f;
}

Result<proxy::freedom::Noise> BuildNoise(const NoiseConfig& c) {
  proxy::freedom::Noise n;
  std::string type = ToLower(c.type);
  // For "rand", the packet is read as a length range whose start must be positive. For example,
  // "10-20" gives lengths 10 to 20 and no fixed bytes.
  if (type == "rand") {
    auto r = ParseInt32Range(c.packet);
    if (!r) return err("invalid value for rand Length").Base(r.error());
    if (r->from <= 0) return err("rand lengthMin or lengthMax cannot be 0");
    n.length_min = static_cast<uint64_t>(r->from);
    n.length_max = static_cast<uint64_t>(r->to);
  } else if (type == "str") {
    // For "str", the packet bytes are the text with leading and trailing whitespace removed. "hex"
    // and "base64" decode it instead, and base64 is accepted in any form.
    std::string_view s = c.packet;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    n.packet.assign(s.begin(), s.end());
  } else if (type == "hex") {
    auto bytes = common::encoding::HexDecode(c.packet);
    if (!bytes) return err("Invalid hex string");
    n.packet = std::move(*bytes);
  } else if (type == "base64") {
    auto bytes = common::encoding::Base64Decode(c.packet, common::encoding::Base64Form::kAny);
    if (!bytes) return err("Invalid base64 string");
    n.packet.assign(bytes->begin(), bytes->end());
  } else {
    return err("Invalid packet, only rand/str/hex/base64 are supported");
  }
  // Without a delay, both delay bounds keep their defaults.
  if (c.delay) {
    auto d = NonNegative(*c.delay, "Delay");
    if (!d) return d.error();
    std::tie(n.delay_min, n.delay_max) = *d;
  }
  std::string apply = ToLower(c.apply_to);
  // Empty, "ip" and "all" all become "ip". "ipv4" and "ipv6" are kept in lower case.
  if (apply.empty() || apply == "ip" || apply == "all") {
    n.apply_to = "ip";
  } else if (apply == "ipv4" || apply == "ipv6") {
    n.apply_to = apply;
  } else {
    return err("Invalid applyTo, only ip/ipv4/ipv6 are supported");
  }
  return n;
}

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, FragmentConfig& out) {
  return ObjectReader(d, v)("packets", out.packets)("length", out.length)("interval", out.interval)(
             "maxSplit", out.max_split)
      .Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, NoiseConfig& out) {
  return ObjectReader(d, v)("type", out.type)("packet", out.packet)("delay", out.delay)("applyTo", out.apply_to)
      .Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, FreedomConfig& out) {
  return ObjectReader(d, v)("domainStrategy", out.domain_strategy)("targetStrategy", out.target_strategy)(
             "redirect", out.redirect)("userLevel", out.user_level)("fragment", out.fragment)("noise", out.noise)(
             "noises", out.noises)("proxyProtocol", out.proxy_protocol)
      .Done();
}

Result<common::serial::TypedMessage> FreedomConfig::Build() const {
  proxy::freedom::Config c;
  // "targetStrategy" wins over "domainStrategy" whenever it is non-empty.
  const std::string& strategy = target_strategy.empty() ? domain_strategy : target_strategy;
  auto ds = ParseDomainStrategy(strategy);
  if (!ds) return err("unsupported domain strategy: " + strategy);
  c.domain_strategy = *ds;

  if (fragment) {
    auto f = BuildFragment(*fragment);
    if (!f) return f.error();
    c.fragment = *f;
  }
  // Any value for the removed "noise" key fails the build, even when "noises" is also given.
  if (noise) return common::errors::PrintRemovedFeatureError("noise = { ... }", "noises = [ { ... } ]");
  for (const auto& n : noises) {
    auto built = BuildNoise(n);
    if (!built) return built.error();
    c.noises.push_back(std::move(*built));
  }

  c.user_level = user_level;
  if (!redirect.empty()) {
    // The redirect is split into host and port, and the port must parse. An empty host, as in
    // ":53", sets only the port of the override.
    auto hp = common::net::SplitHostPort(redirect);
    if (!hp) return err("invalid redirect address: " + redirect + ": " + hp.error().String()).Base(hp.error());
    auto port = common::net::PortFromString(hp->port);
    if (!port) return err("invalid redirect port: " + redirect + ": " + port.error().String()).Base(port.error());
    proxy::freedom::DestinationOverride o;
    o.port = *port;
    if (!hp->host.empty()) o.address = common::net::NewIPOrDomain(common::net::ParseAddress(hp->host));
    c.destination_override = o;
  }
  // Only versions 1 and 2 are copied; any other value leaves the default.
  if (proxy_protocol == 1 || proxy_protocol == 2) c.proxy_protocol = proxy_protocol;
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
