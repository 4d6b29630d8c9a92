#pragma once
// The TUN-to-SOCKS forwarder: creates a virtual network adapter, runs a user-space TCP/IP
// stack on it, and carries every TCP connection and UDP flow that enters the adapter to a
// SOCKS5 proxy (CONNECT and UDP ASSOCIATE). One runs per process.
#include <memory>
#include <string>

#include "common/errors/error.h"

namespace vexlo::platform {

struct ForwarderSettings {
  std::string device;                  // "tun://NAME"
  std::string proxy;                   // "socks5://HOST:PORT"
  int mtu = 1500;
  std::string log_level = "warning";
};

class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // Replaces the settings; every other setting keeps the forwarder's default.
  virtual void insert(const ForwarderSettings& settings) = 0;
  // Creates the adapter and starts carrying traffic; a failure leaves nothing running.
  virtual Error start() = 0;
  // Closes the adapter and the stack and waits for them to finish. Harmless when stopped.
  virtual void stop() = 0;
};

// The platform's forwarder (Linux: /dev/net/tun and lwIP).
std::unique_ptr<Forwarder> MakeForwarder();

}  // namespace vexlo::platform
