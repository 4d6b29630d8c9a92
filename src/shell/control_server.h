#pragma once
// The control channel's server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "shell/constants.h"

namespace vexlo::shell {

class StopSignal;
class Tunnel;

// What one client may hold of the service. The control channel is open to every local user
// and the service runs as root: nothing a client sends may grow without a bound.
struct ServeLimits {
  size_t max_clients = kMaxControlClients;
  size_t max_line = kMaxRequestLine;
  std::chrono::milliseconds line_time = std::chrono::seconds(kRequestLineSeconds);
  size_t threads = kRequestThreads;
  size_t queue = kRequestQueue;
  // The reply line to one request line from the user `uid`; empty: the commands run on the
  // tunnel. (Tests put their own here.)
  std::function<std::string(std::string_view line, uint32_t uid)> respond;
};

// Listens on the control channel and serves each client on its own task, one request line
// after another, until `stop` is raised. Requests run on a small fixed set of threads; when
// all are taken and the queue is full the reply is "busy". Returns an error only when the
// listener cannot be created. Raising `stop` ends accepting; connections already open are
// served on until their clients leave, and they keep the tunnel alive meanwhile.
Error ServePipe(std::shared_ptr<Tunnel> tunnel, StopSignal& stop, ServeLimits limits = {});

}  // namespace vexlo::shell
