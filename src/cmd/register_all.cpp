/*
 * Registers each built-in component with the engine's registries once per process, before any
 * document is loaded or built. Components register in the listed order. The first failure prints
 * its error and aborts, so no later registration is attempted and a partly registered engine never
 * runs.
 */
#include "cmd/register_all.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/dispatcher/default_dispatcher.h"
#include "app/dns/register.h"
#include "app/log/register.h"
#include "app/policy/register.h"
#include "app/proxyman/register.h"
#include "app/router/router.h"
#include "app/stats/register.h"
#include "app/version/version.h"
#include "core/register.h"
#include "infra/conf/register.h"
#include "transport/internet/register.h"
#include "proxy/blackhole/register.h"
#include "proxy/dns/register.h"
#include "app/dns/fakedns/fakedns.h"
#include "proxy/freedom/register.h"
#include "proxy/http/register.h"
#include "proxy/shadowsocks/register.h"
#include "proxy/shadowsocks_2022/register.h"
#include "proxy/socks/register.h"
#include "proxy/trojan/register.h"
#include "proxy/vless/outbound/register.h"
#include "proxy/vmess/outbound/register.h"

namespace vexlo::cmd {

namespace {

// Success returns silently. Failure names the component and its error on stderr, then aborts
// rather than returning.
void RegisterOrDie(const char* what, Status err) {
  if (!err) return;
  std::fprintf(stderr, "registering %s: %s\n", what, err.String().c_str());
  std::abort();
}

}  // namespace

void RegisterAll() {
  static std::once_flag once;
  // call_once makes repeated RegisterAll calls, from any thread, run the registrations a single
  // time. Concurrent callers block until the first call has finished.
  std::call_once(once, [] {
    RegisterOrDie("core", core::Register());
    RegisterOrDie("app/log", app::log::Register());
    RegisterOrDie("app/dispatcher", app::dispatcher::Register());
    RegisterOrDie("app/proxyman", app::proxyman::Register());
    RegisterOrDie("app/policy", app::policy::Register());
    RegisterOrDie("app/router", app::router::Register());
    RegisterOrDie("app/dns/fakedns", app::dns::fakedns::Register());
    RegisterOrDie("app/dns", app::dns::Register());
    RegisterOrDie("app/stats", app::stats::Register());
    RegisterOrDie("app/version", app::version::Register());
    RegisterOrDie("transport/internet", transport::internet::Register());
    RegisterOrDie("proxy/socks", proxy::socks::Register());
    RegisterOrDie("proxy/http", proxy::http::Register());
    RegisterOrDie("proxy/freedom", proxy::freedom::Register());
    RegisterOrDie("proxy/blackhole", proxy::blackhole::Register());
    RegisterOrDie("proxy/dns", proxy::dns::Register());
    RegisterOrDie("proxy/vless/outbound", proxy::vless::outbound::Register());
    RegisterOrDie("proxy/shadowsocks", proxy::shadowsocks::Register());
    RegisterOrDie("proxy/vmess/outbound", proxy::vmess::outbound::Register());
    RegisterOrDie("proxy/shadowsocks_2022", proxy::shadowsocks_2022::Register());
    RegisterOrDie("proxy/trojan", proxy::trojan::Register());
    RegisterOrDie("infra/conf", infra::conf::RegisterBuilders());
  });
}

}  // namespace vexlo::cmd
