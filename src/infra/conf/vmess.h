#pragma once
// "settings" of the "vmess" outbound: the flat layout (server and user keys side by side) or
// the nested one ("vnext" with one server holding one user).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct VMessUserConfig {
  uint32_t level = 0;
  std::string email;
  std::string id;
  std::string security;
  std::string experiments;
};

struct VMessServerConfig {
  std::optional<Address> address;
  uint16_t port = 0;
  std::vector<RawJSON> users;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VMessServerConfig& out);

struct VMessOutboundConfig {
  std::optional<Address> address;
  uint16_t port = 0;
  VMessUserConfig user;  // the flat layout's user keys
  std::vector<VMessServerConfig> vnext;

  Result<common::serial::TypedMessage> Build() const;
  // Security "none" and "zero" leave the payload readable: warned about unless a TLS-like
  // security layer carries the connection.
  void CheckTransport(bool secured) const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VMessOutboundConfig& out);

}  // namespace vexlo::infra::conf
