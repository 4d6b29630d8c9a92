#include "shell/handler.h"

#include <cstdint>

#include "shell/constants.h"
#include "shell/log_ring.h"
#include "shell/tunnel.h"
#include "shell/update.h"

namespace vexlo::shell {

namespace {

bool is_space_rune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

Response with_status(Tunnel& t) {
  Response r;
  r.ok = true;
  r.status = t.status();
  return r;
}

}  // namespace

bool is_blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    uint32_t r;
    size_t len;
    if (c < 0x80) {
      r = c, len = 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      r = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu), len = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      r = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu),
      len = 3;
    } else {
      return false;  // other runes and broken sequences are no white space
    }
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    if (!is_space_rune(r)) return false;
    i += len;
  }
  return true;
}

Response handle(Tunnel& tunnel, const Request& req) {
  const std::string& cmd = req.cmd;
  if (cmd == "log") {
    Response r;
    r.ok = true;
    r.lines = last_log(kLogCommandLines);
    return r;
  }
  if (cmd == "status" || cmd == "version") return with_status(tunnel);
  if (cmd == "connect") {
    if (is_blank(req.config) || req.server.empty()) {
      Response r;
      r.error = "нужны config и server";
      return r;
    }
    Error err = tunnel.connect(req.config, req.server, req.name);
    Response r = with_status(tunnel);
    if (err) {
      r.ok = false;
      r.error = err.String();
    }
    return r;
  }
  if (cmd == "disconnect") {
    tunnel.disconnect();
    return with_status(tunnel);
  }
  if (cmd == "update") return update(req.path);
  Response r;
  r.error = "unknown cmd";
  return r;
}

std::string bad_json_reply() {
  Response r;
  r.error = "bad json";
  return encode_response(r);
}

std::string reply_to_line(Tunnel& tunnel, std::string_view line) {
  auto req = decode_request(line);
  if (!req) return bad_json_reply();
  return encode_response(handle(tunnel, *req));
}

}  // namespace vexlo::shell
