#pragma once
// Racing TCP dials over several addresses of one name ("happy eyeballs"): attempts start one
// after another, `try_delay_ms` apart or at once when the previous one failed, at most
// `max_concurrent_try` at a time; the first connection wins and later ones are closed.
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/address.h"
#include "common/net/port.h"
#include "common/result.h"
#include "transport/internet/socket_config.h"
#include "transport/internet/system_dialer.h"

namespace vexlo::transport::internet {

// IPv4 and IPv6 addresses interleaved `interleave` at a time, starting with IPv6 when
// `prioritize_ipv6`; with one family missing the list is unchanged, with `interleave` 0 one
// whole family comes before the other.
std::vector<common::net::Address> SortIPs(const std::vector<common::net::Address>& ips, bool prioritize_ipv6, uint32_t interleave);

// The caller guarantees at least two addresses and a happy-eyeballs configuration in `sockopt`.
// Cancelling the awaiting coroutine cancels every attempt.
asio::awaitable<Result<StreamSocket>> TcpRaceDial(std::optional<common::net::Address> source,
                                                  std::vector<common::net::Address> addresses, common::net::Port port,
                                                  std::shared_ptr<const SocketConfig> sockopt, std::string domain);

}  // namespace vexlo::transport::internet
