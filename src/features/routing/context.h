#pragma once
// The routing view of one connection: what the router may look at.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/address.h"
#include "common/net/network.h"
#include "common/net/port.h"

namespace vexlo::features::routing {

class Context {
 public:
  virtual ~Context() = default;
  virtual std::map<std::string, std::string> GetAttributes() const = 0;
  virtual std::string GetInboundTag() const = 0;
  virtual std::vector<common::net::Address> GetLocalIPs() const = 0;
  virtual common::net::Port GetLocalPort() const = 0;
  virtual common::net::Network GetNetwork() const = 0;
  virtual std::string GetProtocol() const = 0;
  virtual bool GetSkipDNSResolve() const = 0;
  virtual std::vector<common::net::Address> GetSourceIPs() const = 0;
  virtual common::net::Port GetSourcePort() const = 0;
  // Valid while the context and its session are.
  virtual std::string_view GetTargetDomain() const = 0;
  virtual std::vector<common::net::Address> GetTargetIPs() const = 0;
  virtual common::net::Port GetTargetPort() const = 0;
  virtual std::string GetUser() const = 0;
  virtual common::net::Port GetVlessRoute() const = 0;
  // What rule webhooks report beside the routing fields: the user's level, the targets as
  // the inbound first saw them and as routing sees them ("tcp:host:port"), the inbound's
  // protocol name. Empty (or nothing) when unknown.
  virtual std::optional<uint32_t> GetUserLevel() const = 0;
  virtual std::string GetOriginalTarget() const = 0;
  virtual std::string GetRouteTarget() const = 0;
  virtual std::string GetInboundName() const = 0;
};

}  // namespace vexlo::features::routing
