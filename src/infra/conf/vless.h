#pragma once
// "settings" of the "vless" outbound: the flat layout (server and user keys side by side) or
// the nested one ("vnext" with one server holding one user).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"
#include "proxy/vless/account.h"

namespace vexlo::infra::conf {

struct VLessReverseConfig {
  std::string tag;
  std::optional<RawJSON> sniffing;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VLessReverseConfig& out);

// The user keys, shared by the flat layout and the user objects of the nested one.
struct VLessUserConfig {
  uint32_t level = 0;
  std::string email;
  std::string seed;  // accepted and ignored
  std::optional<VLessReverseConfig> reverse;
  proxy::vless::Account account;  // as written; checked and completed by Build
};

struct VLessServerConfig {
  std::optional<Address> address;
  uint16_t port = 0;
  std::vector<RawJSON> users;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VLessServerConfig& out);

struct VLessOutboundConfig {
  std::optional<Address> address;
  uint16_t port = 0;
  VLessUserConfig user;  // the flat layout's user keys
  std::vector<VLessServerConfig> vnext;

  Result<common::serial::TypedMessage> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VLessOutboundConfig& out);

}  // namespace vexlo::infra::conf
