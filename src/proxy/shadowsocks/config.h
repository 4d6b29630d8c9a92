#pragma once
// Configuration records of the Shadowsocks AEAD client.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/ip_or_domain.h"

namespace vexlo::proxy::shadowsocks {

enum class CipherType : int32_t {
  UNKNOWN = 0,
  AES_128_GCM = 5,
  AES_256_GCM = 6,
  CHACHA20_POLY1305 = 7,
  XCHACHA20_POLY1305 = 8,
  NONE = 9,
};

struct Account {
  static constexpr std::string_view kTypeName = "fenk.proxy.shadowsocks.Account";
  std::string password;
  CipherType cipher_type = CipherType::UNKNOWN;
  bool iv_check = false;  // inbounds only
};

// The server and its one user.
struct ServerEndpoint {
  common::net::IPOrDomain address;
  uint32_t port = 0;
  uint32_t level = 0;
  std::string email;
  Account account;
};

struct ClientConfig {
  static constexpr std::string_view kTypeName = "fenk.proxy.shadowsocks.ClientConfig";
  ServerEndpoint server;
  bool has_server = false;
};

}  // namespace vexlo::proxy::shadowsocks
