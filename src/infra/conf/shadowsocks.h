#pragma once
// "settings" of the "shadowsocks" outbound: one server, written flat or as the only member of
// "servers". A 2022 method builds the Shadowsocks 2022 client, any other the AEAD client.
#include <cstdint>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/one_server.h"

namespace vexlo::infra::conf {

struct ShadowsocksServerTarget : PasswordServer {
  std::string method;
  bool uot = false;
  uint32_t uot_version = 0;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, ShadowsocksServerTarget& out);

struct ShadowsocksClientConfig {
  std::vector<ShadowsocksServerTarget> servers;

  Result<common::serial::TypedMessage> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, ShadowsocksClientConfig& out);

}  // namespace vexlo::infra::conf
