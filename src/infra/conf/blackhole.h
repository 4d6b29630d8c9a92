#pragma once
// "settings" of the "blackhole" (and "block") outbound.
#include <optional>

#include "common/serial/typed_message.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct BlackholeConfig {
  std::optional<RawJSON> response;  // { "type": "none" | "http" }

  Result<common::serial::TypedMessage> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, BlackholeConfig& out);

}  // namespace vexlo::infra::conf
