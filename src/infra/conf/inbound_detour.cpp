/*
 * Builds one "inbounds" entry into a core::InboundHandlerConfig. Build fills a receiver config
 * with the listen address and ports, then with stream and sniffing settings from the builders
 * registered in Extensions(). It then loads the protocol's "settings" and builds them into the
 * proxy settings. Each step returns on its first error.
 */
#include "infra/conf/inbound_detour.h"

#include <filesystem>

#include "app/proxyman/config.h"
#include "common/errors/logging.h"
#include "infra/conf/extensions.h"
#include "infra/conf/loader.h"

namespace vexlo::infra::conf {

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, InboundDetourConfig& out) {
  return ObjectReader(d, v)("protocol", out.protocol)("port", out.port_list)("listen", out.listen_on)(
             "settings", out.settings)("tag", out.tag)("streamSettings", out.stream_settings)("sniffing", out.sniffing)
      .Done();
}

Result<core::InboundHandlerConfig> InboundDetourConfig::Build() const {
  app::proxyman::ReceiverConfig receiver;
  std::string protocol_id = ToLower(protocol);

  // A "tun" inbound skips listen address and port handling entirely.
  if (protocol_id != "tun") {
    if (listen_on) {
      const common::net::Address& a = listen_on->address;
      receiver.listen = common::net::NewIPOrDomain(a);
      // An IP address or "localhost" needs ports. Any other domain is accepted only as a local
      // socket, meaning a name starting with '@' or an absolute path such as "/run/x.sock", and it
      // takes no ports.
      if (a.IsIP() || a.Domain() == "localhost") {
        if (!port_list) return Error::New(kPackage, "Listen on specific ip without port in InboundDetour.");
        receiver.port_list = port_list->Build();
      } else {
        const std::string& name = a.Domain();
        bool local_socket = (!name.empty() && name[0] == '@') || std::filesystem::path(name).is_absolute();
        if (!local_socket) return Error::New(kPackage, "unable to listen on domain address: " + name);
        // A local socket has no ports.
      }
    } else {
      if (!port_list) return Error::New(kPackage, "Listen on AnyIP but no Port(s) set in InboundDetour.");
      receiver.port_list = port_list->Build();
    }
  }

  if (stream_settings) {
    auto& build = Extensions().stream_settings;
    if (!build) return Unsupported("streamSettings");
    // Inbounds pass an empty dialer proxy tag, since that tag applies only to outbounds.
    auto ss = build(&*stream_settings, "");
    if (!ss) return ss.error();
    receiver.stream_settings = ss->config;
    // Logs a warning, without failing, when the security type contains "reality" and the ports are
    // not exactly 443. For example, "443-444" or a missing port list triggers it.
    bool single_443 = receiver.port_list && receiver.port_list->range.size() == 1 &&
                      receiver.port_list->range[0].from == 443 && receiver.port_list->range[0].to == 443;
    if (ss->security_type.find("reality") != std::string::npos && !single_443)
      common::errors::LogWarning(common::ValueContext(), kPackage, "REALITY: listening on ports other than 443 is not recommended (inbound ",
                         tag, ")");
  }

  if (sniffing) {
    auto& build = Extensions().sniffing;
    // A missing sniffing builder becomes an Unsupported error wrapped in the same failure message.
    Result<app::proxyman::SniffingConfig> s = build ? build(*sniffing) : Result<app::proxyman::SniffingConfig>(Unsupported("sniffing"));
    if (!s) return Error::New(kPackage, "failed to build sniffing config").Base(s.error());
    receiver.sniffing_settings = std::move(*s);
  }

  // The loaded settings are used twice. FollowRedirect decides whether the receiver keeps the
  // original destination, and then the same object is built into the proxy settings.
  auto loaded = LoadDetourSettings("inbound", protocol, settings);
  if (!loaded) return loaded.error();
  receiver.receive_original_destination = (*loaded)->FollowRedirect();
  auto proxy = BuildDetourSettings("inbound", protocol, **loaded);
  if (!proxy) return proxy.error();

  core::InboundHandlerConfig out;
  out.tag = tag;
  out.receiver_settings = common::serial::ToTypedMessage(std::move(receiver));
  out.proxy_settings = std::move(*proxy);
  return out;
}

}  // namespace vexlo::infra::conf
