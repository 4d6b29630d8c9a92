#pragma once
// UDPFilter: the client addresses allowed to send SOCKS datagrams in password mode. An
// address is allowed while at least one of its UDP ASSOCIATE connections is open.
#include <map>
#include <mutex>
#include <string>

#include "common/net/address.h"

namespace vexlo::proxy::socks {

class UDPFilter {
 public:
  void Add(const common::net::Address& client);
  // Ends one association of `client`.
  void Remove(const common::net::Address& client);
  bool Check(const common::net::Address& client) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> ips_;
};

}  // namespace vexlo::proxy::socks
