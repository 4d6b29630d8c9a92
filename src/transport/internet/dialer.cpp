/*
 * Holds the per-transport dialers that Dial chooses from, and DialSystem, the socket-level dial
 * that every transport uses. DialSystem takes the source address and outbound name from the
 * context's outbound entry and applies the address/port strategy. It then resolves a domain with
 * LookupForIP and either races the addresses, hands the stream to another outbound through
 * Redirect, or calls the default system dialer. The DNS client and outbound manager come from
 * InitSystemDialer and are held weakly behind one mutex, so each dial locks them afresh and gets
 * null once they are gone. System-level dials and races run through cancellable, which ties them
 * to the session context's cancellation.
 */
#include "transport/internet/dialer.h"

#include <mutex>
#include <random>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/errors/logging.h"
#include "common/net/socket_conn.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "features/dns/client.h"
#include "features/outbound/manager.h"
#include "transport/internet/address_port_strategy.h"
#include "transport/internet/dialer_proxy.h"
#include "transport/internet/happy_eyeballs.h"
#include "transport/internet/named_registry.h"
#include "transport/internet/system_dialer.h"

namespace vexlo::transport::internet {

namespace {

constexpr std::string_view kPkg = "transport/internet";

NamedRegistry<DialFunc>& dialers() {
  static NamedRegistry<DialFunc> r;
  return r;
}

// The pointers are weak, so this process-wide record does not keep the features alive; mu guards
// both, since InitSystemDialer writes them and every dial reads them.
struct SystemFeatures {
  std::mutex mu;
  std::weak_ptr<features::dns::Client> dns;
  std::weak_ptr<features::outbound::Manager> obm;
};

SystemFeatures& SharedSystemFeatures() {
  static SystemFeatures f;
  return f;
}

std::shared_ptr<features::dns::Client> DnsClient() {
  auto& f = SharedSystemFeatures();
  std::lock_guard lock(f.mu);
  return f.dns.lock();
}

std::shared_ptr<features::outbound::Manager> OutboundManager() {
  auto& f = SharedSystemFeatures();
  std::lock_guard lock(f.mu);
  return f.obm.lock();
}

const Error& EmptyResponse() {
  // Built on the first call, and the heap object is never destroyed, so every caller gets the same
  // Error and the reference stays valid for the life of the process.
  static const Error& e = *new Error(Error::New("features/dns", "empty response"));
  return e;
}

size_t RandomIndex(size_t n) {
  // One generator per thread, seeded once, so concurrent dials need no lock. n of 0 or 1 yields 0;
  // n of 3 draws evenly from 0 to 2.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return n <= 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// Puts the dial's result in shared storage that cancellable reads after the spawned task has
// ended.
asio::awaitable<void> store(std::shared_ptr<std::optional<ConnResult>> out, asio::awaitable<ConnResult> op) {
  out->emplace(co_await std::move(op));
}

// Runs a system-level dial so that cancelling the connection's context aborts it. The
// context's hooks run on its io thread, which is the one dialling. (Plain coroutine
// functions, no capturing coroutine lambdas: g++ 12 mishandles their captures.)
asio::awaitable<ConnResult> cancellable(SessionContext ctx, asio::awaitable<ConnResult> dial) {
  if (!ctx) co_return co_await std::move(dial);
  // If the context is already cancelled, the dial fails without starting.
  if (ctx->cancelled()) co_return common::session::ConnectionContext::CanceledError();
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The hook turns the context's cancellation into a terminal asio cancellation of the dial
  // spawned below.
  auto hook = ctx->OnCancel([signal] { signal->emit(asio::cancellation_type::terminal); });
  auto out = std::make_shared<std::optional<ConnResult>>();
  co_await asio::co_spawn(ex, store(out, std::move(dial)), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  // The hook is removed once the spawned dial has ended, whether it finished or was aborted.
  ctx->RemoveHook(hook);
  // A cancellation that arrived during the dial wins even over a connection that did open: that
  // connection is closed and the caller gets the cancel error.
  if (ctx->cancelled()) {
    if (**out) (void)(**out).value()->Close();
    co_return common::session::ConnectionContext::CanceledError();
  }
  co_return std::move(**out);
}

// Wraps TcpRaceDial's socket as the connection type that dialers return, so a race can run through
// cancellable like a single dial.
asio::awaitable<ConnResult> RaceDial(std::optional<common::net::Address> source, std::vector<common::net::Address> addresses,
                                      common::net::Port port, std::shared_ptr<const SocketConfig> sockopt, std::string domain) {
  auto s = co_await TcpRaceDial(source, std::move(addresses), port, std::move(sockopt), std::move(domain));
  if (!s) co_return s.error();
  co_return std::shared_ptr<stat::Connection>(std::make_shared<common::net::SocketConn>(std::move(*s)));
}

}  // namespace

Status RegisterTransportDialer(std::string name, DialFunc dialer) {
  std::string duplicate = name + " dialer already registered";
  return dialers().Add(std::move(name), std::move(dialer), std::move(duplicate));
}

void InitSystemDialer(std::shared_ptr<features::dns::Client> dns, std::shared_ptr<features::outbound::Manager> obm) {
  auto& f = SharedSystemFeatures();
  std::lock_guard lock(f.mu);
  f.dns = dns;
  f.obm = obm;
}

asio::awaitable<ConnResult> Dial(SessionContext ctx, common::net::Destination dest,
                                 std::shared_ptr<const MemoryStreamConfig> config) {
  if (dest.network == common::net::Network::TCP) {
    if (!config) {
      auto def = ToMemoryStreamConfig(nullptr);
      if (!def) co_return Error::New(kPkg, "failed to create default stream settings").Base(def.error());
      config = std::move(*def);
    }
    // The dialer is chosen by the stream's protocol name; for a null config, the default settings
    // built above supply that name.
    const DialFunc* d = dialers().Find(config->protocol_name);
    if (!d) co_return Error::New(kPkg, config->protocol_name + " dialer not registered").AtError();
    co_return co_await (*d)(std::move(ctx), std::move(dest), std::move(config));
  }
  // UDP always goes to the "udp" dialer whatever the stream's protocol, but config is passed on
  // unchanged and may be null.
  if (dest.network == common::net::Network::UDP) {
    const DialFunc* d = dialers().Find("udp");
    if (!d) co_return Error::New(kPkg, "UDP dialer not registered").AtError();
    co_return co_await (*d)(std::move(ctx), std::move(dest), std::move(config));
  }
  co_return Error::New(kPkg, "unknown network " + std::string(common::net::NetworkName(dest.network)));
}

asio::awaitable<Result<std::vector<common::net::Address>>> LookupForIP(std::string domain, DomainStrategy strategy,
                                                               std::optional<common::net::Address> local) {
  auto dns = DnsClient();
  if (!dns) co_return Error::New(kPkg, "DNS client not initialized").AtError();
  // Without a source address, the strategy's preferences decide. With one, only the source's
  // family is asked for, and only if the strategy prefers it or falls back to it. Example: an IPv4
  // source with a strategy that prefers IPv6 and falls back to IPv4 gives v4 true and v6 false.
  const bool v4 = (!local && PreferIP4(strategy)) || (local && local->IsIPv4() && (PreferIP4(strategy) || FallbackIP4(strategy)));
  const bool v6 = (!local && PreferIP6(strategy)) || (local && local->IsIPv6() && (PreferIP6(strategy) || FallbackIP6(strategy)));

  // Asking for no family at all answers nothing, without a query.
  std::optional<Result<features::dns::LookupResult>> r;
  if (v4 || v6) r.emplace(co_await dns->LookupIP(domain, {v4, v6, false}));
  // The fallback query runs when the first query failed, found nothing or never ran, and only when
  // there is no source address.
  if ((!r || !*r || (*r)->ips.empty()) && HasFallback(strategy) && !local)
    r.emplace(co_await dns->LookupIP(domain, {FallbackIP4(strategy), FallbackIP6(strategy), false}));
  // No query ran at all.
  if (!r) co_return EmptyResponse();
  if (!*r) co_return r->error();
  if ((*r)->ips.empty()) co_return EmptyResponse();
  co_return std::move((*r)->ips);
}

asio::awaitable<ConnResult> DialSystem(SessionContext ctx, common::net::Destination dest,
                                       std::shared_ptr<const SocketConfig> sockopt) {
  auto ex = co_await asio::this_coro::executor;
  const common::ValueContext log = common::session::LogContext(ctx.get());
  std::optional<common::net::Address> source;
  std::optional<common::net::Address> first_seen;
  std::string name;
  if (auto* ob = ctx ? ctx->outbound() : nullptr) {
    // The outbound's gateway becomes the source address only when the dial is not chained through
    // dialerProxy.
    if (!sockopt || sockopt->dialer_proxy.empty()) source = ob->Gateway;
    // Records the first target this connection was asked for, preferring the original one; the UDP
    // family choice below uses it.
    if (ob->OriginalTarget.IsValid())
      first_seen = ob->OriginalTarget.address;
    else if (ob->Target.IsValid())
      first_seen = ob->Target.address;
    name = ob->Name;
  }

  if (!sockopt) co_return co_await cancellable(ctx, DefaultSystemDialer::Instance().Dial(source, dest, nullptr));

  auto rewritten = co_await ApplyAddressPortStrategy(log, dest, sockopt->address_port_strategy);
  // If rewriting failed or produced nothing, the destination stays as given and the failure is not
  // returned.
  if (rewritten && *rewritten) {
    dest = **rewritten;
    common::errors::LogInfo(log, kPkg, "replace destination with ", dest.String());
  }

  if (HasStrategy(sockopt->domain_strategy) && dest.address.IsDomain()) {
    DomainStrategy strategy = sockopt->domain_strategy;
    // Keep a UDP reply path in the client's address family.
    if (name == "freedom" && dest.network == common::net::Network::UDP && first_seen && !source && first_seen->IsIP())
      strategy = GetDynamicStrategy(strategy, first_seen->IsIPv4() ? 0 : 1);
    const std::string domain = dest.address.Domain();
    auto ips = co_await LookupForIP(domain, strategy, source);
    if (!ips) {
      common::errors::LogErrorInner(log, kPkg, ips.error(), "failed to resolve ip");
      // A resolve failure is logged. Only a forced-IP strategy ends the dial; otherwise the domain
      // itself is dialled.
      if (ForceIP(strategy)) co_return ips.error();
    } else {
      const auto& he = sockopt->happy_eyeballs;
      // A race needs both happy-eyeballs settings nonzero and more than one address; proxied and
      // UDP dials take a single address instead.
      if (he.try_delay_ms != 0 && he.max_concurrent_try != 0 && ips->size() > 1 && sockopt->dialer_proxy.empty() &&
          dest.network == common::net::Network::TCP) {
        co_return co_await cancellable(ctx, RaceDial(source, *ips, dest.port, sockopt, domain));
      }
      // Otherwise one address is picked at random; with three resolved addresses, each has an
      // equal chance.
      dest.address = (*ips)[RandomIndex(ips->size())];
      common::errors::LogInfo(log, kPkg, "replace destination with ", dest.String());
    }
  }

  // The proxy path skips cancellable: Redirect returns at once, and the chain it starts runs under
  // a detached context.
  if (!sockopt->dialer_proxy.empty()) {
    auto obm = OutboundManager();
    if (!obm) co_return Error::New(kPkg, "there is no outbound manager for dialerProxy");
    auto handler = obm->GetHandler(sockopt->dialer_proxy);
    if (!handler) co_return Error::New(kPkg, "there is no outbound handler for dialerProxy");
    co_return Redirect(ctx, ex, dest, sockopt->dialer_proxy, std::move(handler));
  }
  co_return co_await cancellable(ctx, DefaultSystemDialer::Instance().Dial(source, dest, sockopt));
}

}  // namespace vexlo::transport::internet
