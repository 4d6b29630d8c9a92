/*
 * Declares the decoded "dns" outbound settings and their JSON decoder. Build turns them into the
 * outbound's typed message.
 */
#pragma once
// "settings" of the "dns" outbound.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct DNSOutboundConfig {
  std::string network;
  std::optional<Address> address;
  uint16_t port = 0;
  uint32_t user_level = 0;
  // Empty, "drop", "skip" or "reject". Build stores an empty value as "reject".
  std::string non_ip_query;
  std::vector<int32_t> block_types;

  Result<common::serial::TypedMessage> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, DNSOutboundConfig& out);

}  // namespace vexlo::infra::conf
