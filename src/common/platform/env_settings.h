#pragma once
// The engine's environment settings. A setting has a dotted lower-case name such as
// "fenk.location.asset"; it is looked up under that exact name first, then in upper case
// with "." replaced by "_". The process environment is copied once into one process-wide
// store, so threads never race on getenv/setenv; `set` changes only the store.
#include <optional>
#include <string>
#include <string_view>

namespace vexlo::common::platform {

// The value of a setting, or nothing when neither form is set.
std::optional<std::string> EnvSetting(std::string_view dotted_name);
// The value, or `fallback` when unset.
std::string EnvSettingOr(std::string_view dotted_name, std::string_view fallback);
// Set (or with nullopt remove) a raw variable in the store, under exactly this name.
void SetEnvSetting(std::string_view raw_name, std::optional<std::string> value);

}  // namespace vexlo::common::platform
