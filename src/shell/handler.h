#pragma once
// The control channel's commands: log, status, version, connect, disconnect, update.
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/request.h"

namespace vexlo::shell {

class Tunnel;

// Runs one request of the local user `uid` against the tunnel. Command names compare exactly.
Response handle(Tunnel& tunnel, const Request& req, uint32_t uid);

// The reply line (line feed included) for one received request line: "bad json" when the
// line is no request, else the reply of `handle`.
std::string ReplyToLine(Tunnel& tunnel, std::string_view line, uint32_t uid);

// The reply to a line that is not a request.
std::string BadJsonReply();

// True when `s` holds nothing but Unicode white space.
bool IsBlank(std::string_view s);

}  // namespace vexlo::shell
