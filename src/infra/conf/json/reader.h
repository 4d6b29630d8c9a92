#pragma once
// The comment filter in front of the configuration reader: removes "//" and "#" line
// comments and "/* */" block comments outside quoted strings, keeping every line feed (so
// line numbers stay right). Nothing else is relaxed.
#include <string>
#include <string_view>

namespace vexlo::infra::conf::json {

// Appends the filtered text to `out`.
void FilterComments(std::string_view in, std::string& out);
std::string FilterComments(std::string_view in);

}  // namespace vexlo::infra::conf::json
