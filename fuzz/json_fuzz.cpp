// libFuzzer target for the JSON module and the configuration comment filter.
//
// Properties: parsing never crashes or reads out of bounds; every value it accepts has
// source spans inside the input; writing an accepted value and reading it back gives the
// same text again (with and without sorted keys).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "infra/conf/json/reader.h"

namespace {

void CheckSpans(const vexlo::common::json::Value& v, size_t size) {
  if (v.begin() > v.end() || v.end() > size) std::abort();
  for (const auto& item : v.items()) CheckSpans(item, size);
  for (const auto& m : v.members()) CheckSpans(m.value, size);
}

void RoundTrip(const vexlo::common::json::Value& v) {
  for (bool sorted : {false, true}) {
    vexlo::common::json::WriteOptions opt;
    opt.sort_keys = sorted;
    std::string once = vexlo::common::json::to_string(v, opt);
    auto again = vexlo::common::json::parse(once);
    if (!again.value) std::abort();
    if (vexlo::common::json::to_string(*again.value, opt) != once) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto exact = vexlo::common::json::parse(text, 64);
  if (exact.value) {
    CheckSpans(*exact.value, size);
    RoundTrip(*exact.value);
  } else if (exact.error.offset > size) {
    std::abort();
  }

  auto prefix = vexlo::common::json::ParsePrefix(text, 64);
  if (prefix.value && prefix.consumed > size) std::abort();
  if (exact.value && !prefix.value) std::abort();

  std::string filtered = vexlo::infra::conf::json::FilterComments(text);
  if (filtered.size() > size) std::abort();  // the filter only drops bytes
  auto f = vexlo::common::json::ParsePrefix(filtered, 64);
  if (f.value) CheckSpans(*f.value, filtered.size());
  return 0;
}
