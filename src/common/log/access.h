#pragma once
// Whether access messages are read at all: an engine whose access log is off makes none.
#include <memory>

#include "common/log/handler.h"

namespace vexlo::common::log {

// As InstallHandler; `access` says whether the handler writes access messages.
HandlerToken InstallHandler(std::shared_ptr<Handler> handler, bool access);
// Whether the handler in charge writes access messages: one atomic load. The base handler
// does; a handler installed with `access` false does not.
bool AccessWanted();

}  // namespace vexlo::common::log
