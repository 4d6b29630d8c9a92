#pragma once
// The direct outbound ("freedom"): connects from this machine to the connection's target
// (optionally resolved, redirected, fragmented, announced with a PROXY header).
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/value_context.h"
#include "features/policy/policy.h"
#include "proxy/freedom/config.h"
#include "proxy/proxy.h"

namespace vexlo::common::signal {
class ActivityTimer;
}

namespace vexlo::proxy::freedom {

class Handler final : public Outbound {
 public:
  Handler(std::shared_ptr<const Config> config, std::shared_ptr<features::policy::Manager> policy);
  static Result<std::shared_ptr<Handler>> New(const common::ValueContext& ctx, const Config& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;

  void set_policy(std::shared_ptr<features::policy::Manager> p) { policy_ = std::move(p); }

 private:
  // What the relay of an opened connection uses.
  struct Relay {
    std::shared_ptr<common::net::Conn> conn;
    std::shared_ptr<common::net::Conn> client;  // set when the response goes straight between the sockets
    std::shared_ptr<common::buf::Reader> reader;
    std::shared_ptr<common::buf::Writer> writer;
    std::shared_ptr<common::signal::ActivityTimer> timer;
    std::chrono::nanoseconds downlink_only{}, uplink_only{};
    uint64_t close_hook = 0;
    bool tcp = false;
  };
  // Dials the target and sets up the relay's ends.
  asio::awaitable<Result<Relay>> Open(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer);
  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialOnce(SessionContext ctx, common::net::Destination dest,
                                                                std::shared_ptr<Dialer> dialer, bool redirected);

  std::shared_ptr<const Config> config_;
  std::shared_ptr<features::policy::Manager> policy_;
};

}  // namespace vexlo::proxy::freedom
