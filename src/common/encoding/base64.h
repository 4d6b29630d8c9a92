#pragma once
// Base64 text forms (RFC 4648).
#include <optional>
#include <string>
#include <string_view>

namespace vexlo::common::encoding {

// The standard alphabet with padding.
std::string Base64Encode(std::string_view data);

enum class Base64Form {
  kStandardPadded,  // "+/" with "=" padding required
  kAny,             // "+/" or "-_", padding optional
};

// Nothing when the text is not valid base64 of the given form.
std::optional<std::string> Base64Decode(std::string_view text, Base64Form form = Base64Form::kStandardPadded);

}  // namespace vexlo::common::encoding
