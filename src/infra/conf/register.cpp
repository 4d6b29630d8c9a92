/*
 * Fills the shared builder tables that are used when the configuration document is read. First
 * come the TLS and REALITY stream-settings builders. Then the sniffing, routing, DNS and fake-DNS
 * extension builders, with one fake-DNS post-processing stage. Last, each inbound and outbound
 * protocol name is mapped to its settings type, and some names share a type ("socks"/"mixed",
 * "freedom"/"direct", "blackhole"/"block"). The first registration that fails stops the run and
 * its error is returned. The plain assignments and RegisterRouterBuilder return nothing, so they
 * cannot stop it.
 */
#include "infra/conf/register.h"

#include "infra/conf/blackhole.h"
#include "infra/conf/dns.h"
#include "infra/conf/dns_proxy.h"
#include "infra/conf/extensions.h"
#include "infra/conf/fakedns.h"
#include "infra/conf/freedom.h"
#include "infra/conf/http.h"
#include "infra/conf/loader.h"
#include "infra/conf/reality.h"
#include "infra/conf/router.h"
#include "infra/conf/shadowsocks.h"
#include "infra/conf/sniffing.h"
#include "infra/conf/socks.h"
#include "infra/conf/tls.h"
#include "infra/conf/trojan.h"
#include "infra/conf/transport_internet.h"
#include "infra/conf/vless.h"
#include "infra/conf/vmess.h"

namespace vexlo::infra::conf {

Status RegisterBuilders() {
  if (auto err = RegisterStreamSettingsBuilder()) return err;
  StreamSettingsBuilders().tls = BuildTLSConfig;
  StreamSettingsBuilders().reality = BuildREALITYConfig;
  Extensions().sniffing = BuildSniffing;
  RegisterRouterBuilder();
  Extensions().dns = BuildDNS;
  Extensions().fake_dns = BuildFakeDNS;
  // This is appended, not assigned, so every call of RegisterBuilders adds one more copy of the
  // stage.
  Extensions().post_processing.push_back(FakeDNSPostProcessingStage());
  for (const char* name : {"socks", "mixed"})
    if (auto err = RegisterInboundSettings<SocksServerConfig>(name)) return err;
  if (auto err = RegisterInboundSettings<HTTPServerConfig>("http")) return err;
  for (const char* name : {"freedom", "direct"})
    if (auto err = RegisterOutboundSettings<FreedomConfig>(name)) return err;
  for (const char* name : {"blackhole", "block"})
    if (auto err = RegisterOutboundSettings<BlackholeConfig>(name)) return err;
  if (auto err = RegisterOutboundSettings<DNSOutboundConfig>("dns")) return err;
  if (auto err = RegisterOutboundSettings<VLessOutboundConfig>("vless")) return err;
  if (auto err = RegisterOutboundSettings<ShadowsocksClientConfig>("shadowsocks")) return err;
  if (auto err = RegisterOutboundSettings<VMessOutboundConfig>("vmess")) return err;
  if (auto err = RegisterOutboundSettings<TrojanClientConfig>("trojan")) return err;
  // An empty status means every registration succeeded.
  return {};
}

}  // namespace vexlo::infra::conf
