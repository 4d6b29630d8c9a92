#include "common/errors/multi_error.h"

namespace vexlo::errors {

Error Combine(const std::vector<Error>& errs) {
  std::string text;
  bool any = false;
  log::Severity severity = log::Severity::Info;
  for (const auto& e : errs) {
    if (!e) continue;
    if (!any) text = "multierr: ";
    any = true;
    text += e.str();
    text += " | ";
    severity = log::more_severe(severity, e.severity());
  }
  if (!any) return {};
  return Error::text(std::move(text)).at(severity);
}

}  // namespace vexlo::errors
