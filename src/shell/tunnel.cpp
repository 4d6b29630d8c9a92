/*
 * Builds and removes the VPN. connect records the default route, starts the engine from the
 * configuration, then starts the forwarder on the adapter toward the local SOCKS port and waits
 * for the adapter. Next it routes the server's addresses outside the adapter and configures the
 * adapter and DNS. Steps that succeed set fenk_, running_ or bypass_, and teardown reads those
 * fields to undo them, so a failed step and a later disconnect share one teardown.
 */
#include "shell/tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/net/system_resolver.h"
#include "core/instance.h"
#include "infra/conf/serial/loader.h"
#include "platform/paths.h"
#include "common/json/json.h"
#include "shell/local_inbound.h"
#include "shell/neutralise.h"
#include "shell/process_log.h"
#include "transport/internet/system_dialer.h"

namespace vexlo::shell {

namespace {

constexpr const char* kAssetVariable = "fenk.location.asset";
constexpr const char* kStateFileName = "tunnel-state.json";

// Every socket the engine dials carries the mark that keeps it out of the adapter.
void MarkEngineSockets() {
  static std::once_flag once;
  // call_once registers the controller a single time however many Tunnels are built. Without it,
  // each construction would add another controller.
  std::call_once(once, [] {
    transport::internet::DefaultSystemDialer::Instance().RegisterController(
        [](std::string_view, std::string_view, int fd) -> Status {
          int mark = platform::kEngineMark;
          if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
            return Error::New("failed to set SO_MARK");
          return {};
        });
  });
}

// waitFor: true once `check` holds, false when `total` has passed.
template <class F>
bool WaitFor(F check, std::chrono::milliseconds total, std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + total;
  // The check runs only before the deadline. With 8 s and a 300 ms poll it runs at most about 27
  // times; with a zero total it never runs and the result is false.
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(poll);
  }
  return false;
}

Result<std::shared_ptr<core::Instance>> StartFenk(const std::string& config) {
  ::setenv(kAssetVariable, platform::ExecutableDir().c_str(), 1);
  auto rewritten = WithLocalInbound(config);
  if (!rewritten) return rewritten.error();
  // The document comes from any local user; the service runs as root.
  auto tree = common::json::parse(*rewritten);
  if (!tree.value) return Error::New("конфиг сервера не читается: " + tree.error.message);
  // The document comes from any local user while the service runs as root, so it goes through
  // neutralise before loading, and each note neutralise returns is logged.
  for (const auto& note : neutralise(*tree.value)) LogLine(note);
  common::json::WriteOptions opt;
  opt.sort_keys = true;
  auto cfg = infra::conf::serial::LoadJSONConfig(common::json::to_string(*tree.value, opt));
  if (!cfg) return Error::New("fenk: " + cfg.error().String());
  auto instance = core::New(*cfg);
  if (!instance) return Error::New("fenk: " + instance.error().String());
  // An engine that fails to start is closed here, because fenk_ is not yet set and teardown would
  // not reach it.
  if (Error err = (*instance)->Start()) {
    (void)(*instance)->Close();
    return Error::New("fenk start: " + err.String());
  }
  return *instance;
}

std::string StateFilePath() {
  return platform::ProgramDataDir() + "/" + kServiceName + "/" + kStateFileName;
}

}  // namespace

std::vector<std::string> ResolveHost(const std::string& host) {
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, text, sizeof text);
    return {text};
  }
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) == 0) {
      inet_ntop(AF_INET, buf + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, buf, text, sizeof text);
    }
    return {text};
  }
  std::vector<std::string> out;
  auto ips = common::net::SystemLookupIpBlocking(host, true, true);
  // A lookup failure gives an empty list. connect then adds no bypass routes and goes on.
  if (!ips) return out;
  for (const auto& ip : *ips) out.push_back(ip.String());
  return out;
}

Tunnel::Tunnel()
    : Tunnel(platform::MakeNetworkSetup(StateFilePath(), [](const std::string& line) { LogLine(line); }),
             platform::MakeForwarder()) {
  MarkEngineSockets();
}

Tunnel::Tunnel(std::shared_ptr<platform::NetworkSetup> net, std::unique_ptr<platform::Forwarder> forwarder,
               TunnelOptions options)
    : net_(std::move(net)), forwarder_(std::move(forwarder)), options_(options) {}

Tunnel::~Tunnel() {
  // op_mu_ is taken so a destruction cannot overlap a connect or disconnect on another task.
  std::lock_guard op(op_mu_);
  teardown();
}

void Tunnel::recover() {
  std::lock_guard op(op_mu_);
  net_->restore();
}

Error Tunnel::connect(const std::string& config, const std::string& server, const std::string& name) {
  std::lock_guard op(op_mu_);
  return ConnectLocked(config, server, name);
}

Error Tunnel::ConnectLocked(const std::string& config, const std::string& server, const std::string& name) {
  std::unique_lock lock(mu_);
  // mu_ is released first because DisconnectLocked's teardown takes mu_ itself, and std::mutex is
  // not recursive. op_mu_ stays held, so no other operation can start in between.
  if (running_ || fenk_) {
    lock.unlock();
    DisconnectLocked();
    lock.lock();
  }
  status_.state = kStateConnecting;
  status_.server = name;
  status_.version = kVersion;
  // since is cleared so a connect in progress shows no time. set fills it again only on reaching
  // "on".
  status_.since.reset();
  status_.error.clear();
  lock.unlock();

  // Every failure path undoes whatever earlier steps left recorded and only then reports "error",
  // so the status never shows "error" while parts are still up.
  auto fail = [&](const Error& err) {
    LogLine("подключение не удалось: " + err.String());
    teardown();
    set(kStateError, err.String());
    return err;
  };

  auto gw = net_->CurrentDefaultRoute();
  if (!gw) return fail(gw.error());
  {
    std::lock_guard l(mu_);
    gw_ = *gw;
  }
  auto instance = StartFenk(config);
  if (!instance) return fail(instance.error());
  {
    std::lock_guard l(mu_);
    fenk_ = *instance;
  }
  platform::ForwarderSettings settings;
  settings.device = std::string("tun://") + platform::kAdapterName;
  settings.proxy = "socks5://127.0.0.1:" + std::to_string(kLocalSocksPort);
  settings.mtu = platform::kAdapterMtu;
  settings.log_level = "warning";
  // running_ becomes true only after start succeeds, so a failed start is not stopped again by
  // teardown.
  forwarder_->insert(settings);
  if (Error err = forwarder_->start()) return fail(Error::New("адаптер Wintun: " + err.String()));
  {
    std::lock_guard l(mu_);
    running_ = true;
  }
  if (!WaitFor([&] { return net_->AdapterPresent(); }, options_.adapter_wait, options_.adapter_poll))
    return fail(Error::New("адаптер не появился"));

  for (const auto& address : ResolveHost(server)) {
    {
      std::lock_guard l(mu_);
      // Each address is recorded before its route is added, so teardown's removal covers every
      // route added.
      bypass_.push_back(address);
    }
    net_->AddBypass(address, *gw);
  }
  net_->ConfigureAdapter(*gw);
  net_->FlushDns();
  set(kStateOn, "");
  LogLine("подключено: " + name + " через " + server);
  return {};
}

void Tunnel::disconnect() {
  std::lock_guard op(op_mu_);
  DisconnectLocked();
}

void Tunnel::DisconnectLocked() {
  teardown();
  set(kStateOff, "");
  LogLine("отключено");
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
  // mu_ is held for the whole teardown, so status() waits rather than returning a half-undone
  // state. restore also undoes changes a killed process left, then the forwarder stops and the
  // engine closes.
  for (const auto& address : bypass_) net_->RemoveBypass(address);
  bypass_.clear();
  // Rules, routes and DNS settings this or a killed process made.
  net_->restore();
  if (running_) {
    forwarder_->stop();
    running_ = false;
  }
  if (fenk_) {
    (void)fenk_->Close();
    fenk_.reset();
  }
  net_->FlushDns();
}

}  // namespace vexlo::shell
