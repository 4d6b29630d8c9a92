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

class Reader;

// A reader that passes another reader's bytes on and may hold some of them for a while.
class SpliceSourceReader {
 public:
  virtual ~SpliceSourceReader() = default;
  // The plain socket beneath, when nothing is held and nothing counted here; else null.
  virtual net::SysConn* SpliceSocket() = 0;
};

// The plain socket whose bytes `r` would hand on next, unchanged and uncounted, with nothing of
// them held by `r` or the readers beneath it; null when there is none. A copy may then move the
// bytes from that socket in the kernel.
net::SysConn* SpliceSocketOf(Reader* r);

// Whether raw-connection copying is allowed: the setting fenk.buf.splice unset, "auto" or
// "enable".
bool SpliceEnabled();

// Moves everything `from` sends to `to` until `from` reaches its end (success) or either side
// fails. Each chunk counts as activity on `timer` (may be null). Both connections must live
// on the calling io thread; closing either ends the copy with an error.
asio::awaitable<Status> SpliceCopy(net::SysConn& from, net::SysConn& to,
                                   std::shared_ptr<signal::ActivityTimer> timer);

}  // namespace vexlo::common::buf
