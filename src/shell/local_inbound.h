#pragma once
// The tunnel's rewrite of a configuration document: the engine listens for SOCKS on
// 127.0.0.1:10808 (tag "socks", UDP on, sniffing for routing only) and nowhere else.
#include <string>

#include "common/result.h"

namespace vexlo::shell {

inline constexpr int kLocalSocksPort = 10808;

// Parses `config` (plain JSON, top level an object), replaces its inbounds with the local SOCKS
// inbound, adds "log" {"loglevel": "warning"} when the document has no "log", and writes it
// back compact with sorted keys and numbers as shortest doubles. A document that cannot be
// read fails with "конфиг сервера не читается: " and the cause.
Result<std::string> WithLocalInbound(const std::string& config);

}  // namespace vexlo::shell
