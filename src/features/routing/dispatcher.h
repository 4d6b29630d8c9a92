#pragma once
// The dispatcher contract: hands each inbound connection to an outbound.
#include <memory>

#include <asio/awaitable.hpp>

#include "common/net/destination.h"
#include "common/result.h"
#include "features/feature.h"
#include "common/buf/link.h"

namespace vexlo::common::session {
class ConnectionContext;
}

namespace vexlo::features::routing {

class Dispatcher : public Feature {
 public:
  FeatureType Type() const final { return TypeOf<Dispatcher>(); }

  // A new link for a connection to `dest`: the returned side is the inbound's (read what the
  // server sends, write what the client sends). Routing runs in its own task on the
  // connection's io thread; this returns at once.
  virtual Result<common::buf::Link> Dispatch(std::shared_ptr<common::session::ConnectionContext> ctx, common::net::Destination dest) = 0;

  // Carries a connection whose reader and writer the inbound already has (`link` is used as
  // the outbound side): sniffing and routing run in the caller's task, then the outbound
  // handler carries the connection until it ends.
  virtual asio::awaitable<Status> DispatchLink(std::shared_ptr<common::session::ConnectionContext> ctx, common::net::Destination dest,
                                               common::buf::Link link) = 0;
};

}  // namespace vexlo::features::routing
