#include "shell/tunnel.h"

#include "shell/process_log.h"

namespace vexlo::shell {

Error Tunnel::connect(const std::string& config, const std::string& server, const std::string& name) {
  (void)config;
  std::unique_lock lock(mu_);
  if (running_) {
    lock.unlock();
    disconnect();
    lock.lock();
  }
  status_ = TunnelStatus{};
  status_.state = kStateConnecting;
  status_.server = name;
  lock.unlock();

  // The controller proper (default route, engine, forwarder, adapter and routes) is not part
  // of this build yet: every connect fails here, through the ordinary failure path.
  Error err = Error::New("подключение пока недоступно в этой версии, сервер " + server);
  log_line("подключение не удалось: " + err.String());
  teardown();
  set(kStateError, err.String());
  return err;
}

void Tunnel::disconnect() {
  teardown();
  set(kStateOff, "");
  log_line("отключено");
}

TunnelStatus Tunnel::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Tunnel::set(const char* state, std::string error) {
  std::lock_guard lock(mu_);
  status_.state = state;
  status_.error = std::move(error);
  if (status_.state == kStateOn) status_.since = std::chrono::system_clock::now();
}

void Tunnel::teardown() {
  std::lock_guard lock(mu_);
  // Bypass routes, forwarder and engine are released in this order once the controller
  // makes them; none exists yet.
  bypass_.clear();
  running_ = false;
  fenk_.reset();
}

}  // namespace vexlo::shell
