#pragma once
// Carrying a transport connection as the payload of another outbound ("dialerProxy").
#include <memory>
#include <string>

#include "transport/internet/dialer.h"

namespace vexlo::features::outbound {
class Handler;
}

namespace vexlo::transport::internet {

// Starts `handler`'s Dispatch for `dest` on its own task (which the caller's cancellation
// does not end) and returns a connection joined to it by two in-memory pipes: writes go up to
// the handler, reads come down from it (for a UDP destination one datagram per read). Closing
// the connection ends both pipes. When the chained handler fails, reads and writes report
// that failure with its cause rather than a plain end of stream.
std::shared_ptr<stat::Connection> Redirect(SessionContext ctx, asio::any_io_executor ex, common::net::Destination dest,
                                           std::string tag, std::shared_ptr<features::outbound::Handler> handler);

}  // namespace vexlo::transport::internet
