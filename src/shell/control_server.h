#pragma once
// The control channel's server.
#include "common/errors/error.h"

namespace vexlo::shell {

class StopSignal;
class Tunnel;

// Listens on the control channel and serves each client on its own task, one request line
// after another, until `stop` is raised. Returns an error only when the listener cannot be
// created. Raising `stop` ends accepting; connections already open are served on until their
// clients leave.
Error serve_pipe(Tunnel& tunnel, StopSignal& stop);

}  // namespace vexlo::shell
