#pragma once
// Loading the engine's configuration document (JSON with comments).
#include <string_view>

#include "core/config.h"
#include "infra/conf/config.h"

namespace vexlo::infra::conf::serial {

// Reads the document (comments removed) into its record. A syntax error or type mismatch
// fails with "failed to read config file at line L char C" and the reader's error as cause;
// other failures with "failed to read config file". Text after the document is ignored.
Result<conf::Config> DecodeJSONConfig(std::string_view bytes);

// DecodeJSONConfig, then Build; a build failure is wrapped as "failed to parse json config".
Result<core::Config> LoadJSONConfig(std::string_view bytes);

}  // namespace vexlo::infra::conf::serial
