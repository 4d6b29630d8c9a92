#pragma once
// Loads a document with one outbound of `protocol` whose "settings" are `settings`.
#include <string>

#include "cmd/register_all.h"
#include "infra/conf/serial/loader.h"

namespace vexlo::test {

inline Result<core::Config> LoadOutbound(const std::string& protocol, const std::string& settings) {
  cmd::RegisterAll();
  return infra::conf::serial::LoadJSONConfig(R"({"outbounds": [{"protocol": ")" + protocol + R"(", "settings": )" +
                                             settings + "}]}");
}

}  // namespace vexlo::test
