#pragma once
// Configuration record of the Shadowsocks 2022 client.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/ip_or_domain.h"

namespace vexlo::proxy::shadowsocks_2022 {

struct ClientConfig {
  static constexpr std::string_view kTypeName = "fenk.proxy.shadowsocks_2022.ClientConfig";
  common::net::IPOrDomain address;
  uint32_t port = 0;
  std::string method;
  std::string key;  // one or more base64 keys separated by ":"
  bool udp_over_tcp = false;
  uint32_t udp_over_tcp_version = 0;
};

}  // namespace vexlo::proxy::shadowsocks_2022
