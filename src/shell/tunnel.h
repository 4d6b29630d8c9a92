#pragma once
// The process's one tunnel: turns a configuration document into a working VPN and back.
// The control channel calls connect, disconnect and status from any task; `mu_` guards every
// field. Connect takes it only while changing fields; a teardown holds it throughout.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "shell/status.h"

namespace vexlo::core {
class Instance;
}

namespace vexlo::shell {

// The machine's default route as found at the last connect.
struct DefaultRoute {
  std::string gateway;
  std::string if_addr;
  int metric = 0;
};

class Tunnel {
 public:
  Tunnel() = default;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Connects with the engine document `config`, keeping `server`'s addresses on the old
  // gateway and showing `name` as the status's server. A failure tears down what was made,
  // leaves the state "error" with the error's text, and is returned.
  Error connect(const std::string& config, const std::string& server, const std::string& name);
  // Tears down and leaves the state "off"; the server and the time keep their values.
  void disconnect();
  // A copy of the status.
  TunnelStatus status() const;

 private:
  void set(const char* state, std::string error);
  void teardown();

  mutable std::mutex mu_;
  std::shared_ptr<core::Instance> fenk_;  // the running engine
  bool running_ = false;                  // the forwarder runs
  TunnelStatus status_;
  std::vector<std::string> bypass_;  // server addresses given a bypass route, in order
  DefaultRoute gw_;
};

}  // namespace vexlo::shell
