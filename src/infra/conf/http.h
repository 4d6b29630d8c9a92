/*
 * Declares the "http" inbound settings, which reuse the socks AccountConfig for accounts, along
 * with their decoder.
 */
#pragma once
// "settings" of the "http" inbound.
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/decoder.h"
#include "infra/conf/socks.h"

namespace vexlo::infra::conf {

struct HTTPServerConfig {
  std::vector<AccountConfig> accounts;
  bool allow_transparent = false;
  uint32_t user_level = 0;

  Result<common::serial::TypedMessage> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, HTTPServerConfig& out);

}  // namespace vexlo::infra::conf
