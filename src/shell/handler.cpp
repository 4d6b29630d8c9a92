/*
 * Turns one request line into one reply line. ReplyToLine decodes the line, and handle dispatches
 * on the exact command name to the log ring, the tunnel or the updater; the result is encoded
 * back. A connect is checked first for a blank config or empty server, then for sizes and control
 * bytes, before the tunnel is touched.
 */
#include "shell/handler.h"

#include <cstdint>

#include "common/encoding/utf8.h"
#include "shell/constants.h"
#include "shell/log_ring.h"
#include "shell/process_log.h"
#include "shell/tunnel.h"
#include "shell/update.h"

namespace vexlo::shell {

namespace {

// Exactly the characters of the Unicode White_Space property: ASCII spaces, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, the two separators, U+202F, U+205F and U+3000.
bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

Response WithStatus(Tunnel& t) {
  Response r;
  r.ok = true;
  r.status = t.status();
  return r;
}

// Why a connect's server or name cannot be taken, or nothing. The server becomes a host name
// lookup and a route; the name is shown to every client from then on.
const char* ConnectFieldFault(const Request& req) {
  if (req.server.size() > kMaxServerBytes) return "server длиннее 253 байт";
  // Bytes from 0x80 up pass, so UTF-8 host names are allowed; only C0 controls and DEL are
  // refused.
  for (unsigned char c : req.server)
    if (c < 0x20 || c == 0x7F) return "server содержит управляющие символы";
  if (req.name.size() > kMaxNameBytes) return "name длиннее 256 байт";
  return nullptr;
}

}  // namespace

// An empty string counts as blank, so a connect with an empty config is refused.
bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto r = common::encoding::DecodeRune(s, i);
    // Broken sequences are no white space.
    if (!r.valid || !IsSpaceRune(r.code)) return false;
    i += r.len;
  }
  return true;
}

Response handle(Tunnel& tunnel, const Request& req, uint32_t uid) {
  const std::string& cmd = req.cmd;
  if (cmd == "log") {
    Response r;
    r.ok = true;
    r.lines = LastLog(kLogCommandLines);
    return r;
  }
  if (cmd == "status" || cmd == "version") return WithStatus(tunnel);
  if (cmd == "connect") {
    if (IsBlank(req.config) || req.server.empty()) {
      Response r;
      r.error = "нужны config и server";
      return r;
    }
    if (const char* fault = ConnectFieldFault(req)) {
      Response r;
      r.error = fault;
      return r;
    }
    LogLine("connect от uid " + std::to_string(uid) + ", сервер " + req.server);
    Error err = tunnel.connect(req.config, req.server, req.name);
    // On failure the reply still carries the tunnel's status after the attempt, with ok turned off
    // and the error text set.
    Response r = WithStatus(tunnel);
    if (err) {
      r.ok = false;
      r.error = err.String();
    }
    return r;
  }
  if (cmd == "disconnect") {
    tunnel.disconnect();
    return WithStatus(tunnel);
  }
  if (cmd == "update") return update(req.path, uid);
  Response r;
  r.error = "unknown cmd";
  return r;
}

std::string BadJsonReply() {
  Response r;
  r.error = "bad json";
  return EncodeResponse(r);
}

std::string ReplyToLine(Tunnel& tunnel, std::string_view line, uint32_t uid) {
  auto req = DecodeRequest(line);
  if (!req) return BadJsonReply();
  return EncodeResponse(handle(tunnel, *req, uid));
}

}  // namespace vexlo::shell
