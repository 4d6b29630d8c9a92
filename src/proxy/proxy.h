#pragma once
// The contracts that protocols implement.
//
// An inbound protocol serves the connections that its handler accepts: Process reads the
// client's request from `conn` and hands the connection to the dispatcher. An outbound
// protocol carries one dispatched connection (a Link) to its server, opening the transport
// connection through the dialer it is given (its outbound handler).
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/network.h"
#include "common/object.h"
#include "common/result.h"
#include "transport/internet/stat/connection.h"
#include "common/buf/link.h"

namespace vexlo::common::session {
class ConnectionContext;
struct Outbound;
}
namespace vexlo::features::routing {
class Dispatcher;
}

namespace vexlo::proxy {

using SessionContext = std::shared_ptr<common::session::ConnectionContext>;

class Inbound : public virtual common::Object {
 public:
  // The networks this protocol serves (TCP, UDP, UNIX).
  virtual std::vector<common::net::Network> Network() const = 0;
  // Serves one connection on its io thread. For UDP, `conn` is the flow of one source: each
  // read returns one datagram (its Buffer::udp carries the original destination when known)
  // and each write sends one datagram back to the source.
  virtual asio::awaitable<Status> Process(SessionContext ctx, common::net::Network network,
                                          std::shared_ptr<transport::internet::stat::Connection> conn,
                                          std::shared_ptr<features::routing::Dispatcher> dispatcher) = 0;
};

// What an outbound protocol dials with (its outbound handler).
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A transport connection to `dest` with the handler's stream settings, sending from the
  // handler's source address, chained through another outbound when so configured.
  virtual asio::awaitable<Result<std::shared_ptr<transport::internet::stat::Connection>>> Dial(SessionContext ctx,
                                                                                              common::net::Destination dest) = 0;
  // Sets the source address ("via") for `ob` (the context's current outbound entry).
  virtual void SetOutboundGateway(const SessionContext& ctx, common::session::Outbound& ob) = 0;
  // The IP address the system dialer would send from; none on this platform.
  virtual std::optional<common::net::Address> DestIpAddress() const { return std::nullopt; }
};

class Outbound : public virtual common::Object {
 public:
  // Carries the connection until it ends; end of stream, a closed pipe and cancellation count
  // as success in the handler.
  virtual asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) = 0;
};

}  // namespace vexlo::proxy
