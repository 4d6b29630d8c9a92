#pragma once
// Small protocols for exercising the handlers: an echo inbound, a pass-through outbound that
// dials its target, a SOCKS5 client outbound, and an outbound that ends with a set error.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/network.h"
#include "core/instance.h"
#include "features/routing/dispatcher.h"
#include "proxy/proxy.h"

namespace vexlo::test {

struct EchoInboundConfig {
  static constexpr std::string_view kTypeName = "fenk.test.EchoInboundConfig";
  std::vector<common::net::Network> networks{common::net::Network::TCP, common::net::Network::UDP};
};

// Dials the target of the current outbound entry and copies both ways.
struct PassOutboundConfig {
  static constexpr std::string_view kTypeName = "fenk.test.PassOutboundConfig";
};

// Dials the SOCKS5 server `server` and asks it for the current target.
struct Socks5OutboundConfig {
  static constexpr std::string_view kTypeName = "fenk.test.Socks5OutboundConfig";
  std::string server;
  uint16_t port = 0;
};

// Ends every connection with `error` ("eof", "closed pipe", "canceled", or a message), after
// noting the target it was asked for.
struct FailOutboundConfig {
  static constexpr std::string_view kTypeName = "fenk.test.FailOutboundConfig";
  std::string error;
};

// How many test outbound protocols have been closed.
extern std::atomic<int> g_closed_outbounds;
// The targets FailOutbound saw, in order.
std::vector<std::string> TakeFailTargets();

// Enters the records above and their creators (once).
void RegisterTestProtocols();

// A dispatcher feature that only stands in for the real one.
class NullDispatcher final : public features::routing::Dispatcher {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  Result<common::buf::Link> Dispatch(std::shared_ptr<common::session::ConnectionContext>, common::net::Destination) override {
    return Error::New("test", "no dispatching here");
  }
  asio::awaitable<Status> DispatchLink(std::shared_ptr<common::session::ConnectionContext>, common::net::Destination,
                                       common::buf::Link) override {
    co_return Error::New("test", "no dispatching here");
  }
};

// An engine instance with managers, policy, statistics, the given DNS feature and a
// stand-in dispatcher; DialSystem is pointed at its features.
std::shared_ptr<core::Instance> NewTestInstance(std::shared_ptr<features::Feature> dns);

}  // namespace vexlo::test
