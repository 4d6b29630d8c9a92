#pragma once
// The "version" section: the engine versions a document runs on.
#include <string>

#include "app/version/version.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct VersionConfig {
  std::string min;
  std::string max;
  app::version::Config Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VersionConfig& out);

}  // namespace vexlo::infra::conf
