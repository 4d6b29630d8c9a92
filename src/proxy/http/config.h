#pragma once
// Configuration record of the HTTP proxy server.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vexlo::proxy::http {

struct ServerConfig {
  static constexpr std::string_view kTypeName = "fenk.proxy.http.ServerConfig";
  std::map<std::string, std::string> accounts;  // user name -> password; empty: no authentication
  bool allow_transparent = false;
  uint32_t user_level = 0;
};

}  // namespace vexlo::proxy::http
