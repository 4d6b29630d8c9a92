#pragma once
// Zero-copy relaying between two plain sockets (Linux splice through a kernel pipe): the
// bytes never enter user space. Used where a handler would copy one connection's bytes to
// another unchanged and nothing in between needs to see them.
#include <memory>

#include <asio/awaitable.hpp>

#include "common/result.h"

namespace vexlo::common::net {
class SysConn;
}
namespace vexlo::common::signal {
class ActivityTimer;
}

namespace vexlo::common::buf {

// Whether raw-connection copying is allowed: the setting fenk.buf.splice unset, "auto" or
// "enable".
bool SpliceEnabled();

// Moves everything `from` sends to `to` until `from` reaches its end (success) or either side
// fails. Each chunk counts as activity on `timer` (may be null). Both connections must live
// on the calling io thread; closing either ends the copy with an error.
asio::awaitable<Status> SpliceCopy(net::SysConn& from, net::SysConn& to,
                                   std::shared_ptr<signal::ActivityTimer> timer);

}  // namespace vexlo::common::buf
