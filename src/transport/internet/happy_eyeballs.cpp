/*
 * Sorts a name's addresses into a mixed IPv4/IPv6 order and races TCP dials over them from one
 * coroutine. Each attempt runs as a detached coroutine that pushes its result into a shared
 * RaceState and cancels the state's timer to wake the loop. The loop starts attempts as they fall
 * due, takes results in arrival order and counts the attempts still running. Each attempt has its
 * own cancellation signal, so a winner or a giving-up caller can stop all the others.
 */
#include "transport/internet/happy_eyeballs.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <list>

#include "common/errors/logging.h"

namespace vexlo::transport::internet {

namespace {

constexpr std::string_view kPkg = "transport/internet";

struct Attempt {
  size_t index;
  Result<StreamSocket> result;
};

// Held by shared_ptr in every attempt, so it outlives the loop when the caller gives up early.
struct RaceState {
  explicit RaceState(asio::any_io_executor ex) : wake(ex) {}
  asio::steady_timer wake;
  std::deque<Attempt> results;
  // A list rather than a vector, so slots handed to running attempts stay valid while later
  // signals are appended.
  std::list<asio::cancellation_signal> signals;

  void CancelAll() {
    for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
  }
};

asio::awaitable<void> TryDial(std::shared_ptr<RaceState> st, size_t index, std::optional<common::net::Address> source,
                               common::net::Destination dest, std::shared_ptr<const SocketConfig> sockopt) {
  // Cancellation does not throw at await points here, so a cancelled attempt still pushes its
  // result; after a winner the loop waits for every active attempt to report.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto r = co_await DefaultSystemDialer::Instance().DialStream(dest, source, sockopt);
  st->results.push_back(Attempt{index, std::move(r)});
  st->wake.cancel();
}

}  // namespace

std::vector<common::net::Address> SortIPs(const std::vector<common::net::Address>& ips, bool prioritize_ipv6, uint32_t interleave) {
  std::vector<common::net::Address> v4, v6;
  for (const auto& ip : ips) (ip.IsIPv4() ? v4 : v6).push_back(ip);
  if (v4.empty() || v6.empty()) return ips;
  const auto& first = prioritize_ipv6 ? v6 : v4;
  const auto& second = prioritize_ipv6 ? v4 : v6;
  std::vector<common::net::Address> out;
  out.reserve(ips.size());
  size_t i = 0, j = 0;
  if (interleave == 0) {
    out = first;
    out.insert(out.end(), second.begin(), second.end());
    return out;
  }
  // Example: IPv4 a1 a2 a3, IPv6 b1, prioritize_ipv6 false, interleave 2: a1 a2 from the first
  // family, then b1, then a3, giving a1 a2 b1 a3.
  while (i < first.size() || j < second.size()) {
    for (uint32_t k = 0; k < interleave && i < first.size(); ++k) out.push_back(first[i++]);
    for (uint32_t k = 0; k < interleave && j < second.size(); ++k) out.push_back(second[j++]);
  }
  return out;
}

asio::awaitable<Result<StreamSocket>> TcpRaceDial(std::optional<common::net::Address> source,
                                                  std::vector<common::net::Address> addresses, common::net::Port port,
                                                  std::shared_ptr<const SocketConfig> sockopt, std::string domain) {
  using Clock = std::chrono::steady_clock;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  const auto& he = sockopt->happy_eyeballs;
  auto ips = SortIPs(addresses, he.prioritize_ipv6, he.interleave);
  const auto delay = std::chrono::milliseconds(he.try_delay_ms);
  // A max_concurrent_try of 0 counts as 1, so attempts then run one at a time.
  const size_t max_active = std::max<uint32_t>(he.max_concurrent_try, 1);

  std::string list;
  for (const auto& ip : ips) list += (list.empty() ? "" : " ") + ip.String();
  common::errors::LogDebug({}, kPkg, "happy eyeballs racing dial for ", domain, " with IPs [", list, "]");

  auto st = std::make_shared<RaceState>(ex);
  // The first attempt is due at once; an empty start_at means nothing is scheduled, because every
  // address was started or the cap is reached.
  std::optional<Clock::time_point> start_at = Clock::now();
  std::optional<StreamSocket> winner;
  size_t next = 0, active = 0;
  while (true) {
    if (start_at && Clock::now() >= *start_at) {
      auto& sig = st->signals.emplace_back();
      asio::co_spawn(ex, TryDial(st, next, source, common::net::TCPDestination(ips[next], port), sockopt),
                     asio::bind_cancellation_slot(sig.slot(), asio::detached));
      ++next;
      ++active;
      // Example: three addresses, cap 2, try_delay_ms 250: the first starts at 0 ms, the second at
      // 250 ms, and with two active nothing more is scheduled until one reports.
      if (next == ips.size() || active >= max_active)
        start_at.reset();
      else
        start_at = Clock::now() + delay;
      continue;
    }
    if (st->results.empty()) {
      // With nothing scheduled the wait ends only when an attempt reports or the caller cancels;
      // as_tuple keeps a cancelled wait from throwing.
      st->wake.expires_at(start_at ? *start_at : Clock::time_point::max());
      co_await st->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        // The caller gave up: stop every attempt; their late results are dropped with the state.
        st->CancelAll();
        co_return Error::New(kPkg, "happy eyeballs dial for " + domain + " cancelled");
      }
      continue;
    }
    Attempt res = std::move(st->results.front());
    st->results.pop_front();
    --active;
    if (res.result) {
      // The first success stops all other attempts; any that still connect are closed below.
      st->CancelAll();
      start_at.reset();
      if (!winner) {
        common::errors::LogDebug({}, kPkg, "happy eyeballs established connection for ", domain, " with IP ", ips[res.index].String());
        winner.emplace(std::move(*res.result));
      } else {
        std::error_code ignored;
        res.result->close(ignored);
      }
    }
    if (winner) {
      // The winner is returned only after every started attempt has reported, so none is left
      // writing into the state.
      if (active == 0) co_return std::move(*winner);
      continue;
    }
    // A failure frees a slot, so the next address starts at once instead of waiting out the delay.
    if (next < ips.size()) {
      start_at = Clock::now();
      continue;
    }
    if (active == 0) {
      common::errors::LogDebugInner({}, kPkg, res.result.error(), "happy eyeballs no connection established for ", domain);
      // With every address tried and none running, the error returned is that of the last attempt
      // to report.
      co_return res.result.error();
    }
    start_at.reset();
  }
}

}  // namespace vexlo::transport::internet
