#pragma once
// Where a client's ECH configuration list comes from: the "echConfigList" setting as base64,
// or an HTTPS record (type 65, its "ech" parameter) fetched from a DNS server and kept in a
// process-wide cache that serves stale records for up to 4 hours while one task refreshes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/result.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/wire.h"

namespace vexlo::transport::internet::tls {

// The six bytes that stand for "ECH required but unavailable": no client can use them, so a
// handshake with them fails instead of going on without ECH.
inline constexpr uint8_t kInvalidEchConfigList[] = {0x01, 0x01, 0x04, 0x05, 0x01, 0x04};

inline constexpr std::chrono::seconds kEchStaleWindow{4 * 3600};
inline constexpr std::chrono::seconds kEchDefaultTtl{300};
inline constexpr std::chrono::seconds kEchUdpTimeout{5};
// The DNS-over-HTTPS clients: a connection idle this long is closed, one silent this long is
// pinged, an exchange gives up after this long.
inline constexpr std::chrono::seconds kEchDohIdleTimeout{300};
inline constexpr std::chrono::seconds kEchDohPingTimeout{45};
inline constexpr std::chrono::seconds kEchDohRequestTimeout{30};

// The ECH configuration list for one dial under `config` to `server_name` (the name sent;
// used as the query name when it is a domain). Failures are logged (error severity in
// "full" mode, info otherwise) and never stop the dial: in "full" mode they, and an empty
// result, give kInvalidEchConfigList, else an empty list (no ECH).
asio::awaitable<Bytes> ApplyEch(Config config, std::string server_name);

// The same lookup with its error instead of the final rule (tests).
asio::awaitable<Result<Bytes>> LookupEch(Config config, std::string server_name);

// The configuration of `name` from the HTTPS record at `server` ("udp://host[:port]",
// "https://..." or "h2c://..."), dialled with `sockopt`, through the cache.
asio::awaitable<Result<Bytes>> QueryRecord(std::string name, std::string server, std::string force_query,
                                           std::shared_ptr<const SocketConfig> sockopt = nullptr);

// Tests only: the clock the cache reads (null: steady_clock), and emptying the cache.
using EchClock = std::function<std::chrono::steady_clock::time_point()>;
void SetEchClockForTest(EchClock clock);
void ClearEchCacheForTest();

}  // namespace vexlo::transport::internet::tls
