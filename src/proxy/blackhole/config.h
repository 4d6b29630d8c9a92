#pragma once
// Configuration records of the block outbound ("blackhole").
#include <optional>
#include <string_view>

#include "common/serial/typed_message.h"

namespace vexlo::proxy::blackhole {

// Writes nothing.
struct NoneResponse {
  static constexpr std::string_view kTypeName = "fenk.proxy.blackhole.NoneResponse";
};

// Writes a canned HTTP 403 response.
struct HTTPResponse {
  static constexpr std::string_view kTypeName = "fenk.proxy.blackhole.HTTPResponse";
};

struct Config {
  static constexpr std::string_view kTypeName = "fenk.proxy.blackhole.Config";
  std::optional<common::serial::TypedMessage> response;  // NoneResponse when absent
};

}  // namespace vexlo::proxy::blackhole
