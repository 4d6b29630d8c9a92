#pragma once
// "settings" of the "shadowsocks" outbound: one server, written flat or as the only member of
// "servers". A 2022 method builds the Shadowsocks 2022 client, any other the AEAD client.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct ShadowsocksServerTarget {
  std::optional<Address> address;
  uint16_t port = 0;
  uint8_t level = 0;
  std::string email;
  std::string method;
  std::string password;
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
