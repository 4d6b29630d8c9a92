/*
 * Hands each new flow from an inbound to an outbound handler, sniffing its first bytes when asked
 * so the protocol and domain can steer routing. Dispatch builds two pipes, starts routing on an io
 * thread and returns the inbound's ends at once; DispatchLink wraps a link the caller made and
 * returns the routing step for the caller to await. Both refuse invalid destinations and flows
 * over the pipes' memory budget and set up the session's outbound first. SniffAndRoute then goes
 * through SniffThenRoute (cache, sniff, fake DNS lookup, target override) or straight to
 * RoutedDispatch, where PickHandler picks a handler by forced tag, router rule or default.
 */
#include "app/dispatcher/default_dispatcher.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "app/dispatcher/cached_reader.h"
#include "app/dispatcher/should_override.h"
#include "app/dispatcher/size_stat_writer.h"
#include "app/dispatcher/sniffer.h"
#include "app/dns/fakedns/fakedns.h"
#include "common/buf/buffer.h"
#include "common/buf/io_errors.h"
#include "common/buf/timeout_reader.h"
#include "common/errors/logging.h"
#include "common/errors/sentinels.h"
#include "common/log/handler.h"
#include "common/registry.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "common/task/io_pool.h"
#include "common/task/task_group.h"
#include "core/instance.h"
#include "features/routing/session/context.h"
#include "transport/pipe/pipe.h"

namespace vexlo::app::dispatcher {

namespace {

constexpr std::string_view kPackage = "app/dispatcher";
using SessionContext = std::shared_ptr<common::session::ConnectionContext>;

common::ValueContext LogCtx(const SessionContext& ctx) { return common::session::LogContext(ctx.get()); }

Error InvalidDestination() { return Error::New(kPackage, "Dispatcher: Invalid destination."); }

// An already-finished awaitable, so DispatchLink, which is not a coroutine, can return a refusal
// with its awaitable type.
asio::awaitable<Status> Refused(Status err) { co_return err; }

// The overload guard: while the engine's pipes together hold more than their memory budget, a
// new flow is refused rather than let memory grow.
Status RefuseOverBudget(const SessionContext& ctx, const common::net::Destination& dest) {
  if (!transport::pipe::OverBudget()) return {};
  common::errors::LogWarning(LogCtx(ctx), kPackage, "pipes hold ", transport::pipe::MemoryInUse(),
                     " bytes, over the memory budget of ", transport::pipe::MemoryBudget(),
                     " bytes: new flow to ", dest.String(), " refused");
  return Error::New(kPackage, "memory budget of the pipes exceeded: new flow refused").AtWarning();
}

// Session set-up shared by both paths.
void SetUpSession(common::session::ConnectionContext& ctx, const common::net::Destination& dest) {
  // An inbound may not have added an outbound entry yet; one is added so ctx.outbound() has an
  // entry to return.
  if (ctx.outbounds.empty()) ctx.outbounds.push_back(std::make_shared<common::session::Outbound>());
  auto* ob = ctx.outbound();
  // Both targets start as the destination. Sniffing may later change Target or RouteTarget, but
  // OriginalTarget stays, and the fake DNS check reads it.
  ob->OriginalTarget = dest;
  ob->Target = dest;
  // Created here so sniffing and PickHandler can read content without a null check.
  if (!ctx.content) ctx.content = std::make_shared<common::session::Content>();
}

// The user's statistics, when the session has a user with an e-mail and the policy asks.
struct UserStats {
  std::shared_ptr<features::stats::Counter> uplink, downlink;
};

// Looks the counter up first and registers it only when it is missing; a failed registration gives
// null, which means no counting.
std::shared_ptr<features::stats::Counter> counter(features::stats::Manager* stats, const std::string& name) {
  if (!stats) return nullptr;
  if (auto c = stats->GetCounter(name)) return c;
  auto c = stats->RegisterCounter(name);
  return c ? *c : nullptr;
}

UserStats StatsOfUser(const SessionContext& ctx, features::policy::Manager& policy, features::stats::Manager* stats) {
  UserStats out;
  // Statistics are keyed by e-mail, so a user without one gets no counters and no online entry.
  if (!ctx->inbound || !ctx->inbound->User || ctx->inbound->User->Email.empty()) return out;
  const auto& user = *ctx->inbound->User;
  auto p = policy.ForLevel(user.Level);
  // Example: e-mail x with uplink counting on gives the counter name user>>>x>>>traffic>>>uplink.
  std::string prefix = "user>>>" + user.Email;
  if (p.Stats.UserUplink) out.uplink = counter(stats, prefix + ">>>traffic>>>uplink");
  if (p.Stats.UserDownlink) out.downlink = counter(stats, prefix + ">>>traffic>>>downlink");
  if (p.Stats.UserOnline && stats) {
    std::string name = prefix + ">>>online";
    auto map = stats->GetOnlineMap(name);
    // Registered on first use; if that fails, map stays null and the user is not tracked online.
    if (!map) {
      auto m = stats->RegisterOnlineMap(name);
      if (m) map = *m;
    }
    if (map) {
      std::string ip = ctx->inbound->Source.address.String();
      map->AddIP(ip);
      // The IP is removed when the connection's context is cancelled, so the entry lasts as long
      // as the connection.
      ctx->OnCancel([map, ip] { map->RemoveIP(ip); });
    }
  }
  return out;
}

// Copies the first bytes of the cache into the payload and runs the sniffers until one
// decides, the client stops sending for the budget, or two attempts gave no clue.
asio::awaitable<Result<SniffResult>> sniff(SessionContext ctx, std::shared_ptr<CachedReader> reader, bool metadata_only,
                                           common::net::Network network, std::chrono::nanoseconds budget) {
  common::protocol::http::Attributes fresh;
  auto& content = ctx->content;
  // Sniffed HTTP attributes are kept only when the content has none yet; otherwise the sniffer
  // gets no sink and the existing attributes stay.
  bool record = content && (!content->Attributes || content->Attributes->empty());
  Sniffer sniffer(record ? &fresh : nullptr);
  // Metadata sniffing needs no payload; with metadata_only its result is returned even when it
  // failed.
  auto meta = sniffer.SniffMetadata();
  if (metadata_only) co_return meta;

  // A fixed window onto the cache: each Cache call clears it and refills it from the cache's
  // start, so the sniffers see the flow's first bytes every round.
  auto payload = common::buf::Buffer::NewWithSize(32767);
  Result<SniffResult> result = TimeoutOnSniffing();
  int attempts = 0;
  while (true) {
    // Checked before each read, so a cancelled connection does not wait out the budget.
    if (ctx->cancelled()) {
      result = common::session::ConnectionContext::CanceledError();
      break;
    }
    auto start = std::chrono::steady_clock::now();
    // A read error ends sniffing, with that error as the result.
    Status err = co_await reader->Cache(*payload, budget);
    if (err) {
      result = err;
      break;
    }
    // The budget shrinks by the real time each read took: with 300 ms left and a read that took
    // 120 ms, 180 ms remain for the next round.
    budget -= std::chrono::steady_clock::now() - start;
    if (!payload->IsEmpty()) {
      auto r = sniffer.Sniff(payload->Bytes(), network);
      // A match, or any error other than the two asking for more bytes, is final.
      if (r.ok() || !(r.error().Is(common::errors::NotEnoughInformation()) || r.error().Is(common::errors::NeedMoreData()))) {
        result = std::move(r);
        break;
      }
      // NeedMoreData costs no attempt, so a partial message keeps being read until the budget runs
      // out; only NotEnoughInformation and empty payloads count towards kSniffingAttempts.
      if (r.error().Is(common::errors::NotEnoughInformation())) ++attempts;
    } else {
      ++attempts;
    }
    if (attempts >= kSniffingAttempts || budget <= std::chrono::nanoseconds::zero()) {
      result = TimeoutOnSniffing();
      break;
    }
  }
  // Attributes are stored whatever the sniff's outcome, as long as the sniffer recorded some.
  if (record && !fresh.empty()) content->Attributes = std::move(fresh);
  // Without metadata sniffers the metadata step never succeeds: the content result stands.
  if (!meta.ok()) co_return result;
  co_return meta;
}

}  // namespace

DefaultDispatcher::DefaultDispatcher(std::shared_ptr<features::outbound::Manager> ohm,
                                     std::shared_ptr<features::routing::Router> router,
                                     std::shared_ptr<features::policy::Manager> policy,
                                     std::shared_ptr<features::stats::Manager> stats)
    : ohm_(std::move(ohm)), router_(std::move(router)), policy_(std::move(policy)), stats_(std::move(stats)) {}

// The outbound, routing, policy and stats features are required, and a missing one returns its
// error. The fake DNS engine is optional; without it fake_ stays null.
Result<std::shared_ptr<DefaultDispatcher>> DefaultDispatcher::New(const common::ValueContext& ctx, const Config&) {
  auto d = std::make_shared<DefaultDispatcher>();
  auto err = core::RequireFeatures(ctx, [d](std::shared_ptr<features::outbound::Manager> om,
                                            std::shared_ptr<features::routing::Router> router,
                                            std::shared_ptr<features::policy::Manager> pm,
                                            std::shared_ptr<features::stats::Manager> sm) {
    d->ohm_ = std::move(om);
    d->router_ = std::move(router);
    d->policy_ = std::move(pm);
    d->stats_ = std::move(sm);
  });
  if (err) return err;
  if (auto e = core::OptionalFeatures(ctx, [d](std::shared_ptr<dns::fakedns::Engine> fake) { d->fake_ = std::move(fake); }))
    return e;
  return d;
}

// Used on links the caller built: the reader is wrapped in a TimeoutWrapperReader, and the writer
// counts downlink bytes when the user has a downlink counter.
common::buf::Link WrapLink(const SessionContext& ctx, features::policy::Manager& policy, features::stats::Manager* stats,
                         common::buf::Link link) {
  UserStats us = StatsOfUser(ctx, policy, stats);
  std::shared_ptr<common::buf::StatCounter> up;
  // Without an uplink counter, up stays null and the reader wrapper counts nothing.
  if (us.uplink) up = std::make_shared<StatCounterAdapter>(us.uplink);
  link.reader = std::make_shared<common::buf::TimeoutWrapperReader>(std::move(link.reader), std::move(up));
  if (us.downlink) link.writer = std::make_shared<SizeStatWriter>(us.downlink, std::move(link.writer));
  return link;
}

Result<common::buf::Link> DefaultDispatcher::Dispatch(SessionContext ctx, common::net::Destination dest) {
  if (!dest.IsValid()) return InvalidDestination();
  // Checked before any pipe is made, so a refused flow allocates none.
  if (Status err = RefuseOverBudget(ctx, dest)) return err;
  SetUpSession(*ctx, dest);
  // The outbound side runs on an io thread. A caller from outside the io threads (the TUN
  // forwarder's) or from an io thread other than its context's hands the flow to the next io
  // thread; its context follows there as a child. The two pipes of the link are the only
  // things both sides share.
  SessionContext out_ctx = ctx;
  if (ctx->from_outside_io ||
      (common::task::IoPool::OnIoThread() && !common::task::RunningIn(ctx->executor()))) {
    out_ctx = common::session::ConnectionContext::ChildOf(ctx, common::task::IoPool::Default().Next());
    out_ctx->from_outside_io = false;
  }
  // Both pipes take the context's options and the outbound side's executor; up carries bytes from
  // inbound to outbound, down carries them back.
  auto opt = transport::pipe::OptionsFromContext(ctx.get());
  auto [up_r, up_w] = transport::pipe::New(out_ctx->executor(), opt);
  auto [down_r, down_w] = transport::pipe::New(out_ctx->executor(), opt);
  // The caller gets the down pipe's reader and the up pipe's writer; the outbound side gets the
  // opposite ends.
  common::buf::Link inbound{down_r, up_w};
  common::buf::Link outbound{up_r, down_w};
  UserStats us = StatsOfUser(ctx, *policy_, stats_.get());
  // Counting wraps the writers: uplink is counted as the inbound writes, downlink as the outbound
  // writes.
  if (us.uplink) inbound.writer = std::make_shared<SizeStatWriter>(us.uplink, std::move(inbound.writer));
  if (us.downlink) outbound.writer = std::make_shared<SizeStatWriter>(us.downlink, std::move(outbound.writer));

  // Started on out_ctx so routing and the outbound run on its executor; Dispatch does not wait for
  // it and returns the inbound link at once.
  auto task = SniffAndRoute(shared_from_this(), out_ctx, dest, std::move(outbound));
  // In the connection's task group when it has one: the inbound joins it before it frees the
  // connection.
  if (out_ctx->group)
    out_ctx->group->Spawn(std::move(task), nullptr);
  else
    asio::co_spawn(out_ctx->executor(), std::move(task), asio::detached);
  return inbound;
}

asio::awaitable<Status> DefaultDispatcher::DispatchLink(SessionContext ctx, common::net::Destination dest,
                                                        common::buf::Link link) {
  // Not a coroutine itself: the caller awaits the flow's routing directly, and a connection
  // keeps no frame of this step for its whole life.
  if (!dest.IsValid()) return Refused(InvalidDestination());
  if (Status err = RefuseOverBudget(ctx, dest)) return Refused(std::move(err));
  // Wrapping comes before sniffing, so bytes read while sniffing pass through the wrapped reader
  // too.
  link = WrapLink(ctx, *policy_, stats_.get(), std::move(link));
  SetUpSession(*ctx, dest);
  return SniffAndRoute(shared_from_this(), std::move(ctx), std::move(dest), std::move(link));
}

asio::awaitable<Status> DefaultDispatcher::SniffAndRoute(std::shared_ptr<DefaultDispatcher> self, SessionContext ctx,
                                                        common::net::Destination dest, common::buf::Link link) {
  // Not a coroutine itself: without sniffing the flow goes straight to routing, and a
  // connection keeps no frame of this step for its whole life.
  if (ctx->content->SniffingRequest.Enabled) {
    // Sniffing needs timed reads, so a reader that is not a TimeoutReader skips sniffing and goes
    // straight to routing.
    if (auto timed = std::dynamic_pointer_cast<common::buf::TimeoutReader>(link.reader))
      return SniffThenRoute(std::move(self), std::move(ctx), std::move(dest), std::move(link), std::move(timed));
  }
  return RoutedDispatch(std::move(self), std::move(ctx), std::move(link), std::move(dest));
}

asio::awaitable<Status> DefaultDispatcher::SniffThenRoute(std::shared_ptr<DefaultDispatcher> self, SessionContext ctx,
                                                         common::net::Destination dest, common::buf::Link link,
                                                         std::shared_ptr<common::buf::TimeoutReader> timed) {
  const auto& request = ctx->content->SniffingRequest;
  // From here on every read of the flow goes through the cache, so the sniffed bytes reach the
  // outbound first.
  auto cached = std::make_shared<CachedReader>(std::move(timed));
  link.reader = cached;
  // sniffing_budget_ bounds the total time spent waiting for the client's first bytes.
  auto result = co_await sniff(ctx, cached, request.MetadataOnly, dest.network, sniffing_budget_);
  // Runs even when sniffing failed, because a fake DNS binding can replace the failed result with
  // its own domain.
  FakeDNSView fake = SniffFakeDNS(ctx, request, result);
  if (result.ok()) ctx->content->Protocol = result->Protocol();
  // With a fake DNS name, the domain applies unless it is excluded. Otherwise the sniffed domain
  // applies when ShouldOverride allows it, or when the target was a pool address the engine could
  // not name.
  if (result.ok() && (fake.named ? !DomainExcluded(result->Domain(), request.ExcludeForDomain)
                                 : ShouldOverride(*result, request) || fake.missed)) {
    const std::string& domain = result->Domain();
    common::errors::LogInfo(LogCtx(ctx), kPackage, "sniffed domain: ", domain);
    // Only the address changes; the destination's port and network stay.
    dest.address = common::net::ParseAddress(domain);
    auto* ob = ctx->outbound();
    // A fake address means nothing outside this engine: the connection goes to the name.
    if (request.RouteOnly && !fake.named && !fake.original_in_pool) {
      // With RouteOnly the domain is recorded only as RouteTarget, and Target keeps the original
      // destination.
      ob->RouteTarget = dest;
    } else {
      ob->Target = dest;
    }
  }
  // dest carries the sniffed domain when it was applied, so PickHandler's log lines show the
  // domain.
  co_return co_await RoutedDispatch(std::move(self), std::move(ctx), std::move(link), std::move(dest));
}

DefaultDispatcher::FakeDNSView DefaultDispatcher::SniffFakeDNS(const SessionContext& ctx,
                                                                const common::session::SniffingRequest& request,
                                                                Result<SniffResult>& result) const {
  FakeDNSView v;
  if (!fake_) return v;
  auto* ob = ctx->outbound();
  // Recorded whether or not a fakedns override is wanted; SniffThenRoute uses it to skip RouteOnly
  // when the original target is a fake address.
  v.original_in_pool = fake_->IsIPInIPPool(ob->OriginalTarget.address);
  bool wanted = false;
  // The fake DNS takes part only when fakedns is listed among the override protocols.
  for (const auto& p : request.OverrideDestinationForProtocol) wanted = wanted || p == "fakedns";
  const auto& target = ob->Target;
  // Only TCP and UDP targets are looked up.
  if (wanted && (target.network == common::net::Network::TCP || target.network == common::net::Network::UDP)) {
    std::string domain = fake_->GetDomainFromFakeDNS(target.address);
    if (!domain.empty()) {
      common::errors::LogInfo(LogCtx(ctx), kPackage, "fake dns got domain: ", domain, " for ip: ", target.address.String());
      // The binding names the domain; a payload sniffer that recognised its protocol keeps it.
      result = SniffResult{result.ok() ? result->Protocol() : std::string("fakedns"), std::move(domain)};
      v.named = true;
      return v;
    }
  }
  // A target inside the pool with no binding falls back to the sniffer's domain; a bittorrent
  // result is left out of this fallback.
  if (wanted && result.ok() && result->Protocol() != "bittorrent" && fake_->IsIPInIPPool(target.address)) {
    common::errors::LogInfo(LogCtx(ctx), kPackage, "Using sniffer ", result->Protocol(), " since the fake DNS missed");
    v.missed = true;
  }
  return v;
}

asio::awaitable<Status> DefaultDispatcher::RoutedDispatch(std::shared_ptr<DefaultDispatcher> self, SessionContext ctx,
                                                          common::buf::Link link, common::net::Destination dest) {
  // The choice's state (log texts, the routing view) lives in PickHandler's frame, gone before
  // the flow's long wait; `self` is held until the flow is handed over. The outbound's outcome
  // is its own to report: the flow was dispatched.
  std::shared_ptr<features::outbound::Handler> handler = co_await self->PickHandler(ctx, link, std::move(dest));
  // A null handler means PickHandler has already closed the link; the flow still ends with an
  // empty status.
  if (handler) (void)co_await handler->Dispatch(std::move(ctx), std::move(link));
  co_return Status{};
}

asio::awaitable<std::shared_ptr<features::outbound::Handler>> DefaultDispatcher::PickHandler(SessionContext ctx,
                                                                                            common::buf::Link link,
                                                                                            common::net::Destination dest) {
  auto lctx = LogCtx(ctx);
  auto* ob = ctx->outbound();
  std::string inbound_tag = ctx->inbound ? ctx->inbound->Tag : std::string();
  // Closes the writer and interrupts the reader, so both sides of a refused flow see it end
  // instead of waiting.
  auto refuse = [&link] {
    (void)common::CloseIfClosable(link.writer.get());
    (void)common::InterruptOrClose(link.reader.get());
  };

  std::shared_ptr<features::outbound::Handler> handler;
  const char* arrow = " >> ";
  // A forced tag bypasses the router. It is erased from the attributes, so later lookups on this
  // context do not see it.
  std::string forced = common::session::GetForcedOutboundTagFromContext(*ctx);
  if (!forced.empty()) {
    ctx->content->Attributes->erase(common::session::kForcedOutboundTagKey);
    handler = ohm_->GetHandler(forced);
    if (!handler) {
      common::errors::LogError(lctx, kPackage, "non existing tag for platform initialized detour: ", forced);
      refuse();
      co_return nullptr;
    }
    common::errors::LogInfo(lctx, kPackage, "taking platform initialized detour [", forced, "] for [", dest.String(), "]");
    arrow = " ==> ";
  } else if (router_) {
    // The router judges the flow through a view over the whole session, including any target that
    // sniffing set.
    std::shared_ptr<features::routing::Context> view = std::make_shared<features::routing::session::Context>(ctx);
    auto route = co_await router_->PickRoute(std::move(view));
    // With no matching route the handler stays null, and the default handler below takes the flow.
    if (!route) {
      common::errors::LogInfo(lctx, kPackage, "default route for ", dest.String());
    } else {
      std::string tag = (*route)->GetOutboundTag();
      handler = ohm_->GetHandler(tag);
      if (!handler) {
        common::errors::LogWarning(lctx, kPackage, "non existing outTag: ", tag);
        refuse();
        co_return nullptr;
      }
      std::string rule = (*route)->GetRuleTag();
      if (!rule.empty()) {
        common::errors::LogInfo(lctx, kPackage, "Hit route rule: [", rule, "] so taking detour [", tag, "] for [",
                        dest.String(), "]");
      } else {
        common::errors::LogInfo(lctx, kPackage, "taking detour [", tag, "] for [", dest.String(), "]");
      }
      arrow = " -> ";
    }
  }
  // Reached without a handler after an unmatched route, or when there is no router.
  if (!handler) handler = ohm_->GetDefaultHandler();
  if (!handler) {
    common::errors::LogInfo(lctx, kPackage, "default outbound handler not exist");
    refuse();
    co_return nullptr;
  }

  // Set before the handoff, so the outbound and the logs see which handler took the flow.
  ob->Tag = handler->Tag();
  if (auto access = ctx->get<common::log::AccessMessage>()) {
    // Example: inbound tag socks and handler direct after a rule hit give the detour "socks ->
    // direct"; without an inbound tag it is just "direct".
    access->detour = inbound_tag.empty() ? ob->Tag : inbound_tag + arrow + ob->Tag;
    common::log::Record(*access);
  }
  co_return handler;
}

// Registers the factory that builds a DefaultDispatcher for each dispatcher Config the engine
// reads.
Status Register() {
  return common::RegisterConfig<Config>([](const common::ValueContext& ctx, Config& config) {
    return common::AsObject(DefaultDispatcher::New(ctx, config));
  });
}

}  // namespace vexlo::app::dispatcher
