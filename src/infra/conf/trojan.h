#pragma once
// "settings" of the "trojan" outbound: one server, written flat or as the only member of
// "servers".
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/one_server.h"

namespace vexlo::infra::conf {

struct TrojanServerTarget : PasswordServer {
  std::string flow;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, TrojanServerTarget& out);

struct TrojanClientConfig {
  std::vector<TrojanServerTarget> servers;

  Result<common::serial::TypedMessage> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, TrojanClientConfig& out);

}  // namespace vexlo::infra::conf
