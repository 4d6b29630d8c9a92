#pragma once
// Requests and replies of the control channel: one JSON object per line each way.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/status.h"

namespace vexlo::shell {

// All fields are text; a missing key leaves a field empty.
struct Request {
  std::string cmd;
  std::string config;  // connect: the engine configuration document
  std::string server;  // connect: host name or address of the VPN server
  std::string name;    // connect: the server's display name
  std::string path;    // update: full path of the installer
};

struct Response {
  bool ok = false;
  std::string error;             // written when not empty
  std::optional<TunnelStatus> status;  // written when set
  std::vector<std::string> lines;  // written when not empty
};

// Decodes one request line. Keys match field names without regard to ASCII letter case,
// unknown keys are ignored, null leaves a field empty and a top-level null gives an empty
// request. Nothing for anything else: not JSON, not an object, a field that is no string,
// text after the object, an empty line.
std::optional<Request> DecodeRequest(std::string_view line);

// The reply's compact JSON form (keys "ok", "error", "status", "lines"; the status's keys
// "state", "since", "server", "error", "version") followed by one line feed.
std::string EncodeResponse(const Response& r);

}  // namespace vexlo::shell
