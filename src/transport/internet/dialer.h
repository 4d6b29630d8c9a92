#pragma once
// Opening transport connections.
//
// Dial is the outbound handler's one way to open a connection: it picks the dialer that the
// stream's transport registered (UDP destinations always go to the "udp" dialer). Every
// transport opens its sockets through DialSystem, which rewrites the destination from SRV or
// TXT records, resolves a domain through the engine's DNS feature by the domain strategy,
// races several addresses (happy eyeballs), chains through another outbound ("dialerProxy"),
// and finally asks the system dialer.
//
// All dials are coroutines on the connection's io thread; `ctx` (may be null) is that
// connection's session context: its last outbound entry gives the source address, and its
// cancellation aborts a dial in progress.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/result.h"
#include "transport/internet/memory_stream_config.h"
#include "transport/internet/socket_config.h"
#include "transport/internet/stat/connection.h"

namespace vexlo::common::session {
class ConnectionContext;
}
namespace vexlo::features::dns {
class Client;
}
namespace vexlo::features::outbound {
class Manager;
}

namespace vexlo::transport::internet {

using SessionContext = std::shared_ptr<common::session::ConnectionContext>;
using ConnResult = Result<std::shared_ptr<stat::Connection>>;

// A transport's dialer: (context, destination as requested, stream settings) -> connection
// with the transport's and the security layer's handshakes done (or begun).
using DialFunc = std::function<asio::awaitable<ConnResult>(SessionContext ctx, common::net::Destination dest,
                                                           std::shared_ptr<const MemoryStreamConfig> config)>;

// Duplicate: "<name> dialer already registered".
Status RegisterTransportDialer(std::string name, DialFunc dialer);

// The outbound handler's dial. `config` null means default raw TCP.
asio::awaitable<ConnResult> Dial(SessionContext ctx, common::net::Destination dest,
                                 std::shared_ptr<const MemoryStreamConfig> config);

// The socket-level dial under every transport. `sockopt` null: straight to the system dialer
// (the system resolves a domain).
asio::awaitable<ConnResult> DialSystem(SessionContext ctx, common::net::Destination dest,
                                       std::shared_ptr<const SocketConfig> sockopt);

// Addresses of `domain` from the engine's DNS feature by `strategy`. With a `local` source
// address only its family is asked for (when the strategy prefers it or falls back to it),
// and no fallback query is made.
asio::awaitable<Result<std::vector<common::net::Address>>> LookupForIP(std::string domain, DomainStrategy strategy,
                                                               std::optional<common::net::Address> local);

// Records the DNS feature and the outbound handler manager that DialSystem uses (the engine
// instance does this once its features exist; either may be null). Held weakly.
void InitSystemDialer(std::shared_ptr<features::dns::Client> dns, std::shared_ptr<features::outbound::Manager> obm);

}  // namespace vexlo::transport::internet
