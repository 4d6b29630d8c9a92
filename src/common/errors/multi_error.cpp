/*
 * Merges several errors into one by joining their texts and skipping empty errors.
 */
#include "common/errors/multi_error.h"

namespace vexlo::common::errors {

Error Combine(const std::vector<Error>& errs) {
  std::string text;
  bool any = false;
  log::Severity severity = log::Severity::Info;
  for (const auto& e : errs) {
    if (!e) continue;
    if (!any) text = "multierr: ";
    any = true;
    text += e.String();
    text += " | ";
    // Combine starts from Info and keeps the most severe severity among the parts. Concatenated
    // keeps the severity that New gives.
    severity = log::MoreSevere(severity, e.Severity());
  }
  if (!any) return {};
  return Error::New(std::move(text)).At(severity);
}

Error Concatenated(const std::vector<Error>& errs) {
  std::string text;
  bool any = false;
  for (const auto& e : errs) {
    if (!e) continue;
    any = true;
    text += e.String();
  }
  return any ? Error::New(std::move(text)) : Error();
}

}  // namespace vexlo::common::errors
