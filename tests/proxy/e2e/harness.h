#pragma once
// An engine assembled by hand inside the test process: one io thread, a TCP listener on
// 127.0.0.1 (port chosen by the system) that hands each connection to an inbound protocol,
// the default dispatcher, and outbound handlers that dial with the system dialer.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "app/dispatcher/default_dispatcher.h"
#include "app/proxyman/config.h"
#include "proxy/proxy.h"

namespace vexlo::common::session {
class Context;
}

namespace vexlo::test {

struct EngineOptions {
  std::shared_ptr<proxy::Inbound> inbound;
  std::string inbound_tag = "socks";
  // The first one is the default outbound.
  std::vector<std::pair<std::string, std::shared_ptr<proxy::Outbound>>> outbounds;
  app::proxyman::SniffingConfig sniffing;
  // Also listen for datagrams on the same port (one connection per client address).
  bool udp = false;
  std::shared_ptr<features::routing::Router> router;  // none: every connection takes the default
};

class InProcessEngine {
 public:
  explicit InProcessEngine(EngineOptions opt);
  ~InProcessEngine();
  InProcessEngine(const InProcessEngine&) = delete;
  InProcessEngine& operator=(const InProcessEngine&) = delete;

  int port() const { return port_; }
  asio::io_context& io() { return io_; }
  const std::shared_ptr<app::dispatcher::DefaultDispatcher>& dispatcher() const { return dispatcher_; }
  // Connections whose inbound processing has finished.
  int finished() const { return finished_.load(); }
  const std::shared_ptr<proxy::Inbound>& inbound() const { return opt_.inbound; }

 private:
  asio::io_context io_;
  EngineOptions opt_;
  std::shared_ptr<app::dispatcher::DefaultDispatcher> dispatcher_;
  int port_ = 0;
  std::atomic<int> finished_{0};
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;

  void start_udp();
  std::shared_ptr<common::session::Context> new_context(std::shared_ptr<net::Conn> conn, net::Network network);
};

// A dialer and outbound handler that opens system sockets (raw TCP, UDP).
std::shared_ptr<proxy::Dialer> SystemDialer();

}  // namespace vexlo::test
