#pragma once
// The routing view of one connection: what the router may look at.
#include <cstdint>
#include <map>
#include <string>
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
  virtual std::string GetTargetDomain() const = 0;
  virtual std::vector<common::net::Address> GetTargetIPs() const = 0;
  virtual common::net::Port GetTargetPort() const = 0;
  virtual std::string GetUser() const = 0;
  virtual common::net::Port GetVlessRoute() const = 0;
};

}  // namespace vexlo::features::routing
