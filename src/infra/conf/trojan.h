#pragma once
// "settings" of the "trojan" outbound: one server, written flat or as the only member of
// "servers".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct TrojanServerTarget {
  std::optional<Address> address;
  uint16_t port = 0;
  uint8_t level = 0;
  std::string email;
  std::string password;
  std::string flow;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, TrojanServerTarget& out);

struct TrojanClientConfig {
  std::vector<TrojanServerTarget> servers;

  Result<common::serial::TypedMessage> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, TrojanClientConfig& out);

}  // namespace vexlo::infra::conf
