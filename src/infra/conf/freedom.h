/*
 * Declares the decoded freedom outbound settings, the fragment and noise entries they hold, and
 * their JSON decoders. FreedomConfig::Build turns them into the runtime config.
 */
#pragma once
// "settings" of the "freedom" (and "direct") outbound.
#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct FragmentConfig {
  // "tlshello", a packet range, or empty for no packet range.
  std::string packets;
  // Required by Build, and its start must be at least 1.
  std::optional<Int32Range> length;
  std::optional<Int32Range> interval;
  std::optional<Int32Range> max_split;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, FragmentConfig& out);

struct NoiseConfig {
  // One of rand, str, hex or base64, matched case-insensitively.
  std::string type;
  std::string packet;
  std::optional<Int32Range> delay;
  std::string apply_to;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, NoiseConfig& out);

struct FreedomConfig {
  std::string domain_strategy;
  std::string target_strategy;
  std::string redirect;
  uint32_t user_level = 0;
  std::optional<FragmentConfig> fragment;
  std::optional<RawJSON> noise;  // removed key: any value is an error
  std::vector<NoiseConfig> noises;
  // Only 1 or 2 take effect.
  uint32_t proxy_protocol = 0;

  Result<common::serial::TypedMessage> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, FreedomConfig& out);

}  // namespace vexlo::infra::conf
