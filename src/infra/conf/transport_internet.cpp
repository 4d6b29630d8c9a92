/*
 * Turns "streamSettings" JSON into transport::internet::StreamConfig. StreamConfig::Build resolves
 * the network name and builds the security layer, each present per-transport object, sockopt and
 * finalmask, in that order. It takes builders from the shared StreamSettingsBuilders table, and an
 * empty slot yields Unsupported. SocketConfig::Build validates and copies socket options using
 * lookup tables for domain and address-port strategies. BuildStreamSettings, installed into
 * Extensions by RegisterStreamSettingsBuilder, wraps all this and lets a dialer proxy override the
 * sockopt one; each step returns at the first error.
 */
#include "infra/conf/transport_internet.h"

#include <climits>
#include <cmath>

#include "common/errors/logging.h"
#include "infra/conf/transport_authenticators.h"

namespace vexlo::infra::conf {

namespace {

using transport::internet::AddressPortStrategy;
using transport::internet::DomainStrategy;

void WarnDeprecated(std::string_view feature, std::string_view migrate_to) {
  common::errors::LogWarning(common::ValueContext(), kPackage, "The feature ", feature,
                     " is deprecated, not recommended for using and might be removed. Please migrate to ", migrate_to,
                     " as soon as possible.");
}

// The entry of `table` named by `text` without regard to case.
template <class T, size_t N>
std::optional<T> lookup(const std::pair<std::string_view, T> (&table)[N], std::string_view text) {
  // Table keys are lower-case, so lower-casing the text makes matching case-insensitive; the first
  // match wins.
  std::string key = ToLower(text);
  for (const auto& [name, value] : table)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<AddressPortStrategy> ParseAddressPortStrategy(std::string_view text) {
  // The empty string maps to None, so an omitted field is accepted.
  static const std::pair<std::string_view, AddressPortStrategy> kTable[] = {
      {"", AddressPortStrategy::None},
      {"none", AddressPortStrategy::None},
      {"srvportonly", AddressPortStrategy::SrvPortOnly},
      {"srvaddressonly", AddressPortStrategy::SrvAddressOnly},
      {"srvportandaddress", AddressPortStrategy::SrvPortAndAddress},
      {"txtportonly", AddressPortStrategy::TxtPortOnly},
      {"txtaddressonly", AddressPortStrategy::TxtAddressOnly},
      {"txtportandaddress", AddressPortStrategy::TxtPortAndAddress},
  };
  return lookup(kTable, text);
}

// An empty JSON object with a null document pointer, given to the TLS builder when "tlsSettings"
// is absent.
RawJSON EmptyObject() { return RawJSON{vexlo::common::json::Value::object(), nullptr}; }

// Builds one per-transport object with the builder of its package.
Status AddTransport(transport::internet::StreamConfig& out, const std::optional<RawJSON>& settings, std::string_view key,
                     const StreamSettingsBuilderTable::Builder& builder, std::string_view protocol,
                     std::string_view failure) {
  // Absent settings add nothing, but present settings with no builder are refused. An empty
  // failure text passes the builder's error through unwrapped, as for gRPC.
  if (!settings) return {};
  if (!builder) return Unsupported(key);
  auto built = builder(*settings);
  if (!built) return failure.empty() ? built.error() : Error::New(kPackage, std::string(failure)).Base(built.error());
  out.transport_settings.push_back({std::string(protocol), std::move(*built)});
  return {};
}

}  // namespace

std::optional<DomainStrategy> ParseDomainStrategy(std::string_view text) {
  // As in the address-port table, the empty string means AS_IS.
  static const std::pair<std::string_view, DomainStrategy> kTable[] = {
      {"", DomainStrategy::AS_IS},
      {"asis", DomainStrategy::AS_IS},
      {"useip", DomainStrategy::USE_IP},
      {"useipv4", DomainStrategy::USE_IP4},
      {"useipv6", DomainStrategy::USE_IP6},
      {"useipv4v6", DomainStrategy::USE_IP46},
      {"useipv6v4", DomainStrategy::USE_IP64},
      {"forceip", DomainStrategy::FORCE_IP},
      {"forceipv4", DomainStrategy::FORCE_IP4},
      {"forceipv6", DomainStrategy::FORCE_IP6},
      {"forceipv4v6", DomainStrategy::FORCE_IP46},
      {"forceipv6v4", DomainStrategy::FORCE_IP64},
  };
  return lookup(kTable, text);
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, HappyEyeballsConfig& out) {
  return ObjectReader(d, v)("prioritizeIPv6", out.prioritize_ipv6)("tryDelayMs", out.try_delay_ms)(
             "interleave", out.interleave)("maxConcurrentTry", out.max_concurrent_try)
      .Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, CustomSockoptConfig& out) {
  return ObjectReader(d, v)("system", out.system)("network", out.network)("level", out.level)("opt", out.opt)(
             "value", out.value)("type", out.type)
      .Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, SocketConfig& out) {
  return ObjectReader(d, v)("mark", out.mark)("tcpFastOpen", out.tfo)("tproxy", out.tproxy)(
             "acceptProxyProtocol", out.accept_proxy_protocol)("domainStrategy", out.domain_strategy)(
             "dialerProxy", out.dialer_proxy)("tcpKeepAliveInterval", out.tcp_keep_alive_interval)(
             "tcpKeepAliveIdle", out.tcp_keep_alive_idle)("tcpCongestion", out.tcp_congestion)(
             "tcpWindowClamp", out.tcp_window_clamp)("tcpMaxSeg", out.tcp_max_seg)("tcpUserTimeout", out.tcp_user_timeout)(
             "penetrate", out.penetrate)("v6only", out.v6only)("interface", out.interface)("tcpMptcp", out.tcp_mptcp)(
             "customSockopt", out.custom_sockopt)("addressPortStrategy", out.address_port_strategy)(
             "happyEyeballs", out.happy_eyeballs)("trustedXForwardedFor", out.trusted_x_forwarded_for)
      .Done();
}

Result<std::shared_ptr<transport::internet::SocketConfig>> SocketConfig::Build() const {
  auto so = std::make_shared<transport::internet::SocketConfig>();
  // For "tcpFastOpen", true gives 256 and false gives -1. A number is clamped to the int32 range
  // and truncated toward zero, so 3.9 gives 3 and 1e12 gives INT32_MAX. Null leaves the default.
  if (tfo) {
    const auto& v = tfo->value;
    if (v.IsBool()) {
      so->tfo = v.AsBool() ? 256 : -1;
    } else if (v.IsNumber()) {
      double n = std::trunc(std::min(v.AsDouble(), static_cast<double>(INT32_MAX)));
      so->tfo = n < static_cast<double>(INT32_MIN) ? INT32_MIN : static_cast<int32_t>(n);
    } else if (!v.IsNull()) {
      return Error::New(kPackage, "tcpFastOpen: only boolean and integer value is acceptable");
    }
  }
  // Only "tproxy" and "redirect", in any case, enable a mode; any other text means off.
  std::string tp = ToLower(tproxy);
  so->tproxy = tp == "tproxy"     ? transport::internet::TProxyMode::TProxy
               : tp == "redirect" ? transport::internet::TProxyMode::Redirect
                                  : transport::internet::TProxyMode::Off;
  // Both strategies are checked before any field is copied, so a bad one returns before the record
  // is filled.
  auto ds = ParseDomainStrategy(domain_strategy);
  if (!ds) return Error::New(kPackage, "unsupported domain strategy: " + domain_strategy);
  auto aps = ParseAddressPortStrategy(address_port_strategy);
  if (!aps) return Error::New(kPackage, "unsupported address and port strategy: " + address_port_strategy);

  so->mark = mark;
  so->accept_proxy_protocol = accept_proxy_protocol;
  so->domain_strategy = *ds;
  so->dialer_proxy = dialer_proxy;
  so->tcp_keep_alive_interval = tcp_keep_alive_interval;
  so->tcp_keep_alive_idle = tcp_keep_alive_idle;
  so->tcp_congestion = tcp_congestion;
  so->tcp_window_clamp = tcp_window_clamp;
  so->tcp_max_seg = tcp_max_seg;
  so->tcp_user_timeout = tcp_user_timeout;
  so->penetrate = penetrate;
  so->v6only = v6only;
  so->interface = interface;
  so->tcp_mptcp = tcp_mptcp;
  for (const auto& c : custom_sockopt) so->custom_sockopt.push_back({c.system, c.network, c.level, c.opt, c.value, c.type});
  so->address_port_strategy = *aps;
  // A missing "happyEyeballs" takes the default values of HappyEyeballsConfig.
  HappyEyeballsConfig he = happy_eyeballs.value_or(HappyEyeballsConfig{});
  so->happy_eyeballs = {he.prioritize_ipv6, he.interleave, he.try_delay_ms, he.max_concurrent_try};
  so->trusted_x_forwarded_for = trusted_x_forwarded_for;
  return so;
}

// Maps each accepted network name and alias to the internal protocol name. Deprecated names still
// work but log a warning, and removed ones return the removed-feature error. An unknown name is
// quoted in the error as written.
Result<std::string> ParseTransportProtocol(std::string_view text) {
  std::string p = ToLower(text);
  if (p == "raw" || p == "tcp") return std::string("tcp");
  if (p == "xhttp" || p == "splithttp") return std::string("splithttp");
  if (p == "kcp" || p == "mkcp") return std::string("mkcp");
  if (p == "hysteria") return std::string("hysteria");
  if (p == "ws" || p == "websocket") {
    WarnDeprecated("WebSocket transport (with ALPN http/1.1, etc.)", "XHTTP H2 & H3");
    return std::string("websocket");
  }
  if (p == "httpupgrade") {
    WarnDeprecated("HTTPUpgrade transport (with ALPN http/1.1, etc.)", "XHTTP H2 & H3");
    return std::string("httpupgrade");
  }
  if (p == "grpc") {
    WarnDeprecated("gRPC transport (with unnecessary costs, etc.)", "XHTTP stream-up H2");
    return std::string("grpc");
  }
  if (p == "h2" || p == "h3" || p == "http")
    return common::errors::PrintRemovedFeatureError("HTTP transport (without header padding, etc.)", "XHTTP stream-one H2 & H3");
  if (p == "quic") return common::errors::PrintRemovedFeatureError("QUIC transport (without web service, etc.)", "XHTTP stream-one H3");
  return Error::New(kPackage, "Config: unknown transport protocol: " + std::string(text));
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, StreamConfig& out) {
  return ObjectReader(d, v)("address", out.address)("port", out.port)("network", out.network)("security", out.security)(
             "finalmask", out.finalmask)("tlsSettings", out.tls_settings)("realitySettings", out.reality_settings)(
             "rawSettings", out.raw_settings)("tcpSettings", out.tcp_settings)("xhttpSettings", out.xhttp_settings)(
             "splithttpSettings", out.splithttp_settings)("kcpSettings", out.kcp_settings)("grpcSettings", out.grpc_settings)(
             "wsSettings", out.ws_settings)("httpupgradeSettings", out.httpupgrade_settings)(
             "hysteriaSettings", out.hysteria_settings)("sockopt", out.sockopt)
      .Done();
}

// A function-local static table shared by all builds. Its slots hold the builders, and an empty
// slot means that transport or security layer is not available.
StreamSettingsBuilderTable& StreamSettingsBuilders() {
  static StreamSettingsBuilderTable t;
  return t;
}

Result<std::shared_ptr<transport::internet::StreamConfig>> StreamConfig::Build() const {
  auto config = std::make_shared<transport::internet::StreamConfig>();
  const auto& builders = StreamSettingsBuilders();
  config->port = port;
  // tcp is the protocol when "network" is absent.
  config->protocol_name = "tcp";
  if (address) config->address = common::net::NewIPOrDomain(address->address);
  if (network) {
    auto p = ParseTransportProtocol(*network);
    if (!p) return p.error();
    config->protocol_name = std::move(*p);
  }

  std::string sec = ToLower(security);
  if (sec == "tls") {
    // An absent "tlsSettings" still builds TLS, from an empty object.
    if (!builders.tls) return Unsupported("tls");
    auto tls = builders.tls(tls_settings ? *tls_settings : EmptyObject());
    if (!tls) return Error::New(kPackage, "Failed to build TLS config.").Base(tls.error());
    config->security_type = tls->type;
    config->security_settings.push_back(std::move(*tls));
  } else if (sec == "reality") {
    const auto& p = config->protocol_name;
    // The check uses the resolved name, so aliases such as "raw" or "xhttp" pass.
    if (p != "tcp" && p != "splithttp" && p != "grpc")
      return Error::New(kPackage, "REALITY only supports RAW, XHTTP and gRPC for now.");
    if (!reality_settings) return Error::New(kPackage, "REALITY: Empty \"realitySettings\".");
    if (!builders.reality) return Unsupported("reality");
    auto reality = builders.reality(*reality_settings);
    if (!reality) return Error::New(kPackage, "Failed to build REALITY config.").Base(reality.error());
    config->security_type = reality->type;
    config->security_settings.push_back(std::move(*reality));
  } else if (sec == "mirt") {
    return common::errors::PrintRemovedFeatureError("Legacy MIRT", "mirt-dobb-vision with TLS or REALITY");
  } else if (!sec.empty() && sec != "none") {
    return Error::New(kPackage, "Unknown security \"" + security + "\".");
  }
  // A transport the format knows but this build lacks is refused here, not at the first dial.
  if (network) {
    // Only the names listed here are checked; tcp is built directly in this file, so it has no
    // slot here.
    const StreamSettingsBuilderTable::Builder* transport = nullptr;
    for (auto [name, b] : {std::pair{"splithttp", &builders.xhttp}, {"mkcp", &builders.kcp}, {"grpc", &builders.grpc},
                           {"websocket", &builders.ws}, {"httpupgrade", &builders.httpupgrade},
                           {"hysteria", &builders.hysteria}})
      if (config->protocol_name == name) transport = b;
    // The error names the network as written, lower-cased.
    if (transport && !*transport) return Unsupported(ToLower(*network));
  }

  // "rawSettings" wins over "tcpSettings" when both are given, and the other is ignored. The
  // settings of every present transport object are built and added, not only those of the chosen
  // network.
  const std::optional<RawJSON>& raw = raw_settings ? raw_settings : tcp_settings;
  if (raw) {
    auto tcp = BuildTCPSettings(*raw);
    if (!tcp) return Error::New(kPackage, "Failed to build RAW config.").Base(tcp.error());
    config->transport_settings.push_back({"tcp", std::move(*tcp)});
  }
  // "xhttpSettings" wins over "splithttpSettings". The key reported when no builder exists follows
  // whichever of the two was used.
  const std::optional<RawJSON>& xhttp = xhttp_settings ? xhttp_settings : splithttp_settings;
  if (auto err = AddTransport(*config, xhttp, xhttp_settings ? "xhttpSettings" : "splithttpSettings", builders.xhttp,
                               "splithttp", "Failed to build XHTTP config."))
    return err;
  if (auto err = AddTransport(*config, kcp_settings, "kcpSettings", builders.kcp, "mkcp", "Failed to build mKCP config."))
    return err;
  if (auto err = AddTransport(*config, grpc_settings, "grpcSettings", builders.grpc, "grpc", "")) return err;
  if (auto err = AddTransport(*config, ws_settings, "wsSettings", builders.ws, "websocket",
                               "Failed to build WebSocket config."))
    return err;
  if (auto err = AddTransport(*config, httpupgrade_settings, "httpupgradeSettings", builders.httpupgrade,
                               "httpupgrade", "Failed to build HTTPUpgrade config."))
    return err;
  if (auto err = AddTransport(*config, hysteria_settings, "hysteriaSettings", builders.hysteria, "hysteria",
                               "Failed to build Hysteria config."))
    return err;

  if (sockopt) {
    auto so = sockopt->Build();
    if (!so) return Error::New(kPackage, "Failed to build sockopt.").Base(so.error());
    config->socket_settings = std::move(*so);
  }

  if (finalmask) {
    Decoder d(finalmask->doc);
    std::optional<std::vector<RawJSON>> tcp_masks, udp_masks;
    std::optional<RawJSON> quic;
    if (auto err = ObjectReader(d, finalmask->value)("tcp", tcp_masks)("udp", udp_masks)("quicParams", quic).Done())
      return err;
    // Each mask list keeps its order. The type text is used only in error messages and is empty
    // when missing or not a string.
    for (auto [list, out] : {std::pair{&tcp_masks, &config->tcpmasks}, std::pair{&udp_masks, &config->udpmasks}}) {
      if (!*list) continue;
      for (const auto& m : **list) {
        const auto* type = m.value.IsObject() ? m.value.FindCi("type") : nullptr;
        std::string type_text = type && type->IsString() ? type->text() : "";
        // A missing mask builder fails only when a list actually has entries.
        if (!builders.mask)
          return Error::New(kPackage, "failed to build mask with type " + type_text).Base(Unsupported("finalmask"));
        auto built = builders.mask(m);
        if (!built) return Error::New(kPackage, "failed to build mask with type " + type_text).Base(built.error());
        out->push_back(std::move(*built));
      }
    }
    // "quicParams" is read only inside "finalmask" and needs its own builder slot.
    if (quic) {
      if (!builders.quic_params) return Unsupported("quicParams");
      auto q = builders.quic_params(*quic);
      if (!q) return q.error();
      config->quic_params = std::move(*q);
    }
  }
  return config;
}

Result<BuiltStreamSettings> BuildStreamSettings(const RawJSON* stream_settings, std::string_view dialer_proxy) {
  std::shared_ptr<transport::internet::StreamConfig> config;
  // Without stream settings the result is a bare tcp config with no security.
  if (stream_settings) {
    Decoder d(stream_settings->doc);
    StreamConfig c;
    if (auto err = Decode(d, stream_settings->value, c)) return err;
    auto built = c.Build();
    if (!built) return built.error();
    config = std::move(*built);
  } else {
    config = std::make_shared<transport::internet::StreamConfig>();
    config->protocol_name = "tcp";
  }
  // A non-empty dialer_proxy replaces the sockopt one. Existing socket settings are copied into a
  // new object, so the earlier pointer is not modified.
  if (!dialer_proxy.empty()) {
    auto so = config->socket_settings ? std::make_shared<transport::internet::SocketConfig>(*config->socket_settings)
                                      : std::make_shared<transport::internet::SocketConfig>();
    so->dialer_proxy = std::string(dialer_proxy);
    config->socket_settings = std::move(so);
  }
  BuiltStreamSettings out;
  // security_type is read before config is moved out.
  out.security_type = config->security_type;
  out.config = std::move(config);
  return out;
}

Status RegisterStreamSettingsBuilder() {
  // Only installs the function, so it always succeeds.
  Extensions().stream_settings = BuildStreamSettings;
  return {};
}

}  // namespace vexlo::infra::conf
