/*
 * Decodes the min and max bounds and pairs them with the running engine's version in the built
 * config.
 */
#include "infra/conf/version.h"

#include "core/version.h"

namespace vexlo::infra::conf {

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, VersionConfig& out) {
  return ObjectReader(d, v)("min", out.min)("max", out.max).Done();
}

app::version::Config VersionConfig::Build() const { return {core::Version(), min, max}; }

}  // namespace vexlo::infra::conf
