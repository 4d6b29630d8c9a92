/*
 * Builds the engine options the in-process tests share. SocksConfig makes a SOCKS server config,
 * optionally with the single account alice:s3cret. Direct makes a direct outbound, and SocksEngine
 * joins the two with UDP turned on.
 */
#pragma once
// Engines the end-to-end tests share: the SOCKS inbound (HTTP on the same port) with the
// direct outbound, and variants.
#include <memory>

#include "harness.h"
#include "proxy/blackhole/handler.h"
#include "proxy/freedom/handler.h"
#include "proxy/socks/server.h"

namespace vexlo::test {

// udp defaults to true. Without password, the auth type keeps the config's default and no account
// is added.
inline std::shared_ptr<proxy::socks::ServerConfig> SocksConfig(bool password, bool udp = true) {
  auto c = std::make_shared<proxy::socks::ServerConfig>();
  c->udp_enabled = udp;
  if (password) {
    c->auth_type = proxy::socks::AuthType::PASSWORD;
    c->accounts["alice"] = "s3cret";
  }
  return c;
}

inline std::shared_ptr<proxy::Outbound> Direct(proxy::freedom::Config c = {}) {
  return std::make_shared<proxy::freedom::Handler>(std::make_shared<const proxy::freedom::Config>(std::move(c)), nullptr);
}

// An outbound passed in replaces the direct one but is still registered under the tag "direct";
// the default argument builds a fresh Direct() on each call.
inline EngineOptions SocksEngine(bool password = false, std::shared_ptr<proxy::Outbound> out = Direct()) {
  EngineOptions o;
  o.inbound = std::make_shared<proxy::socks::Server>(SocksConfig(password),
                                                     std::make_shared<features::policy::DefaultManager>());
  o.outbounds.push_back({"direct", std::move(out)});
  o.udp = true;
  return o;
}

}  // namespace vexlo::test
