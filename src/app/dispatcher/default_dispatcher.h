#pragma once
// The default dispatcher: joins each inbound connection to the outbound that the router
// picks, sniffing the first bytes for the real domain and protocol when the inbound asks for
// it.
#include <memory>
#include <string_view>

#include "common/protocol/sniff_result.h"
#include "common/session/session.h"
#include "common/value_context.h"
#include "common/result.h"
#include "features/outbound/manager.h"
#include "features/policy/policy.h"
#include "features/routing/dispatcher.h"
#include "features/routing/router.h"
#include "features/stats/manager.h"

namespace vexlo::app::dns::fakedns {
class Engine;
}

namespace vexlo::app::dispatcher {

struct Config {
  static constexpr std::string_view kTypeName = "fenk.app.dispatcher.Config";
};

// How long sniffing may wait for the client's first bytes, and how many "no clue" answers
// it accepts before giving up.
inline constexpr std::chrono::milliseconds kSniffingBudget{200};
inline constexpr int kSniffingAttempts = 2;

class DefaultDispatcher final : public features::routing::Dispatcher,
                                public std::enable_shared_from_this<DefaultDispatcher> {
 public:
  // Makes the dispatcher; it is wired once the outbound manager, router, policy manager and
  // statistics manager exist in the context's instance.
  static Result<std::shared_ptr<DefaultDispatcher>> New(const common::ValueContext& ctx, const Config& config);
  // A dispatcher over the given features (tests and tools).
  DefaultDispatcher(std::shared_ptr<features::outbound::Manager> ohm, std::shared_ptr<features::routing::Router> router,
                    std::shared_ptr<features::policy::Manager> policy, std::shared_ptr<features::stats::Manager> stats);
  DefaultDispatcher() = default;

  Status Start() override { return {}; }
  Status Close() override { return {}; }

  // A destination of unknown network fails with "Dispatcher: Invalid destination.".
  Result<common::buf::Link> Dispatch(std::shared_ptr<common::session::ConnectionContext> ctx, common::net::Destination dest) override;
  asio::awaitable<Status> DispatchLink(std::shared_ptr<common::session::ConnectionContext> ctx, common::net::Destination dest,
                                       common::buf::Link link) override;

  std::shared_ptr<features::outbound::Manager> OutboundManager() const { return ohm_; }
  std::shared_ptr<features::routing::Router> router() const { return router_; }
  std::shared_ptr<features::policy::Manager> policy() const { return policy_; }
  // How long sniffing waits for the client's bytes (kSniffingBudget unless a test sets it).
  void set_sniffing_budget(std::chrono::nanoseconds budget) { sniffing_budget_ = budget; }

  // What fake DNS says of the connection: `named` when its target is a fake address bound to a
  // domain (the result then carries that domain); `missed` when the target lies in a pool
  // without a binding and a payload sniffer named the domain.
  struct FakeDNSView {
    bool named = false, missed = false, original_in_pool = false;
  };

 private:
  asio::awaitable<Status> SniffAndRoute(std::shared_ptr<DefaultDispatcher> self, std::shared_ptr<common::session::ConnectionContext> ctx, common::net::Destination dest,
                                        common::buf::Link link);
  FakeDNSView SniffFakeDNS(const std::shared_ptr<common::session::ConnectionContext>& ctx,
                           const common::session::SniffingRequest& request,
                           Result<common::protocol::SniffResult>& result) const;
  asio::awaitable<Status> SniffThenRoute(std::shared_ptr<DefaultDispatcher> self,
                                       std::shared_ptr<common::session::ConnectionContext> ctx, common::net::Destination dest,
                                       common::buf::Link link, std::shared_ptr<common::buf::TimeoutReader> timed);
  static asio::awaitable<Status> RoutedDispatch(std::shared_ptr<DefaultDispatcher> self,
                                              std::shared_ptr<common::session::ConnectionContext> ctx,
                                              common::buf::Link link, common::net::Destination dest);
  // The outbound for the flow, or null when there is none (the link is then ended).
  asio::awaitable<std::shared_ptr<features::outbound::Handler>> PickHandler(
      std::shared_ptr<common::session::ConnectionContext> ctx, common::buf::Link link, common::net::Destination dest);

  std::shared_ptr<features::outbound::Manager> ohm_;
  std::shared_ptr<features::routing::Router> router_;
  std::shared_ptr<features::policy::Manager> policy_;
  std::shared_ptr<features::stats::Manager> stats_;
  std::shared_ptr<dns::fakedns::Engine> fake_;  // when the instance has fake DNS
  std::chrono::nanoseconds sniffing_budget_ = kSniffingBudget;
};

// Prepares a link that the caller owns: its reader becomes a timeout-capable reader, and the
// user's traffic and online statistics are attached when the policy asks for them.
common::buf::Link WrapLink(const std::shared_ptr<common::session::ConnectionContext>& ctx, features::policy::Manager& policy,
                         features::stats::Manager* stats, common::buf::Link link);

Status Register();

}  // namespace vexlo::app::dispatcher
