#pragma once
// The process's one tunnel: turns a configuration document into a working VPN and back.
// The control channel calls connect, disconnect and status from any task. `mu_` guards every
// field: connect takes it only while changing fields, a teardown holds it throughout. One
// operation lock serialises whole connects, disconnects and teardowns, so that two connects
// cannot both start an engine and a stop during a connect leaves nothing behind.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "platform/forwarder.h"
#include "platform/network_setup.h"
#include "shell/status.h"

namespace vexlo::core {
class Instance;
}

namespace vexlo::shell {

using platform::DefaultRoute;

struct TunnelOptions {
  // How long connect waits for the adapter, and how often it looks.
  std::chrono::milliseconds adapter_wait = std::chrono::seconds(8);
  std::chrono::milliseconds adapter_poll = std::chrono::milliseconds(300);
};

class Tunnel {
 public:
  // The machine's own forwarder and network settings (state file in the program-data folder).
  Tunnel();
  Tunnel(std::shared_ptr<platform::NetworkSetup> net, std::unique_ptr<platform::Forwarder> forwarder,
         TunnelOptions options = {});
  ~Tunnel();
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
  // Undoes network changes that a killed process left behind (run at start).
  void recover();

 private:
  Error ConnectLocked(const std::string& config, const std::string& server, const std::string& name);
  void DisconnectLocked();
  void set(const char* state, std::string error);
  void teardown();

  std::mutex op_mu_;  // one connect, disconnect or teardown at a time
  mutable std::mutex mu_;
  std::shared_ptr<core::Instance> fenk_;  // the running engine
  bool running_ = false;                  // the forwarder runs
  TunnelStatus status_;
  std::vector<std::string> bypass_;  // server addresses given a bypass route, in order
  DefaultRoute gw_;

  std::shared_ptr<platform::NetworkSetup> net_;
  std::unique_ptr<platform::Forwarder> forwarder_;
  TunnelOptions options_;
};

// The server's addresses for bypass routes: a literal as it is (IPv4-mapped IPv6 as IPv4), a
// name through the system resolver in its order, IPv4 and IPv6; none when the name does not
// resolve.
std::vector<std::string> ResolveHost(const std::string& host);

}  // namespace vexlo::shell
