#pragma once
// "settings" of the "socks" (and "mixed") inbound.
#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

// One { "user", "pass" } entry (SOCKS and HTTP accounts).
struct AccountConfig {
  std::string username;
  std::string password;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, AccountConfig& out);

struct SocksServerConfig {
  std::string auth_method;  // "auth": "password" selects password mode, anything else none
  std::vector<AccountConfig> accounts;
  bool udp = false;
  std::optional<Address> host;  // "ip"
  uint32_t user_level = 0;

  Result<common::serial::TypedMessage> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, SocksServerConfig& out);

}  // namespace vexlo::infra::conf
