/*
 * Reads one "outbounds" entry and builds the handler configuration from it: sender settings that
 * say how connections leave, plus the protocol's built settings. Build runs fixed steps in order
 * and returns the first error it meets: target strategy, a proxy-tag conflict check, sendThrough,
 * stream settings, proxySettings, mux, then the protocol settings. Stream settings and mux are
 * built through the hooks in Extensions(), and a missing hook fails as unsupported. Whether the
 * stream settings report a security type is passed to the protocol settings' CheckTransport before
 * they are built.
 */
#include "infra/conf/outbound_detour.h"

#include <utility>

#include "app/proxyman/config.h"
#include "common/net/ip_or_domain.h"
#include "infra/conf/extensions.h"
#include "infra/conf/loader.h"
#include "infra/conf/transport_internet.h"

namespace vexlo::infra::conf {

namespace {

using transport::internet::DomainStrategy;

Result<DomainStrategy> ParseTargetStrategy(const std::string& text) {
  if (auto s = ParseDomainStrategy(text)) return *s;
  return Error::New(kPackage, "unsupported target domain strategy: " + text);
}

// "sockopt"."dialerProxy" of raw stream settings, if any.
std::string DialerProxyOf(const RawJSON& stream_settings) {
  Decoder d(stream_settings.doc);
  ObjectReader ss(d, stream_settings.value);
  const auto* sockopt = ss.Find("sockopt");
  if (!sockopt) return {};
  ObjectReader so(d, *sockopt);
  std::string dialer;
  so("dialerProxy", dialer);
  // If Done reports a problem in the sockopt object, no dialer proxy is returned.
  return so.Done() ? std::string() : dialer;
}

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, OutboundProxyConfig& out) {
  return ObjectReader(d, v)("tag", out.tag)("transportLayer", out.transport_layer).Done();
}

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, OutboundDetourConfig& out) {
  return ObjectReader(d, v)("protocol", out.protocol)("sendThrough", out.send_through)("tag", out.tag)(
             "settings", out.settings)("streamSettings", out.stream_settings)("proxySettings", out.proxy_settings)(
             "mux", out.mux)("targetStrategy", out.target_strategy)
      .Done();
}

Result<core::OutboundHandlerConfig> OutboundDetourConfig::Build() const {
  app::proxyman::SenderConfig sender;
  auto strategy = ParseTargetStrategy(target_strategy);
  if (!strategy) return strategy.error();
  sender.target_strategy = *strategy;

  // A proxy tag together with a dialerProxy in sockopt is rejected, even when the tag's
  // transport_layer flag is set.
  if (stream_settings && proxy_settings && !proxy_settings->tag.empty() && !DialerProxyOf(*stream_settings).empty())
    return Error::New(kPackage, "proxySettings.tag is conflicted with sockopt.dialerProxy");

  if (send_through) {
    std::string_view text = *send_through;
    size_t slash = text.find('/');
    common::net::Address via = common::net::ParseAddress(text.substr(0, slash));
    if (slash != std::string_view::npos) {
      std::string_view rest = text.substr(slash + 1);
      sender.via_cidr = std::string(rest.substr(0, rest.find('/')));
    } else if (via.IsDomain() && via.Domain() != "origin" && via.Domain() != "srcip") {
      return Error::New(kPackage, "unable to send through: " + via.String());
    }
    sender.via = common::net::NewIPOrDomain(via);
  }

  // With transport_layer set, the proxy tag goes to the stream settings builder as its dialer
  // proxy. The builder then runs even without streamSettings.
  std::string dialer_proxy = proxy_settings && proxy_settings->transport_layer ? proxy_settings->tag : "";
  bool secured = false;
  if (stream_settings || !dialer_proxy.empty()) {
    auto& build = Extensions().stream_settings;
    Result<BuiltStreamSettings> ss = build ? build(stream_settings ? &*stream_settings : nullptr, dialer_proxy)
                                           : Result<BuiltStreamSettings>(Unsupported("streamSettings"));
    if (!ss) return Error::New(kPackage, "failed to build stream settings for outbound detour").Base(ss.error());
    sender.stream_settings = ss->config;
    secured = !ss->security_type.empty();
  }

  if (proxy_settings) {
    if (proxy_settings->tag.empty())
      return Error::New(kPackage, "invalid outbound detour proxy settings").Base(Error::New(kPackage, "Proxy tag is not set."));
    // The tag becomes the sender's proxy settings only when transport_layer is not set. An empty
    // tag fails here even if stream settings were already built.
    if (!proxy_settings->transport_layer) sender.proxy_settings = transport::internet::ProxyConfig{proxy_settings->tag, false};
  }

  if (mux) {
    auto& build = Extensions().mux;
    Result<app::proxyman::MultiplexingConfig> m =
        build ? build(*mux) : Result<app::proxyman::MultiplexingConfig>(Unsupported("mux"));
    if (!m) return Error::New(kPackage, "failed to build Mux config").Base(m.error());
    sender.multiplex_settings = std::move(*m);
  }

  auto loaded = LoadDetourSettings("outbound", protocol, settings);
  if (!loaded) return loaded.error();
  (*loaded)->CheckTransport(secured);
  auto proxy = BuildDetourSettings("outbound", protocol, **loaded);
  if (!proxy) return proxy.error();

  core::OutboundHandlerConfig out;
  out.tag = tag;
  out.sender_settings = common::serial::ToTypedMessage(std::move(sender));
  out.proxy_settings = std::move(*proxy);
  return out;
}

}  // namespace vexlo::infra::conf
