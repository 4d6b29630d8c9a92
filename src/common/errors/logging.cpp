/*
 * Records engine errors with the connection's session identifier as a prefix. It also builds the
 * fixed notices for deprecated and removed features.
 */
#include "common/errors/logging.h"

#include "common/log/handler.h"
#include "common/log/message.h"

namespace vexlo::common::errors {

Error WithSessionPrefix(const common::ValueContext& ctx, Error err) {
  auto id = ctx.Value(kSessionIdKey);
  // A session identifier of 0 counts as absent and adds no prefix.
  if (id && *id != 0) err = err.WithPrefix(std::to_string(*id));
  return err;
}

void Log(const common::ValueContext& ctx, log::Severity severity, Error err) {
  // The requested severity is set on the outermost node before the prefix is added. The recorded
  // severity is the chain's maximum, so a more severe cause raises the severity of the entry.
  err = WithSessionPrefix(ctx, std::move(err).At(severity));
  log::Record(log::GeneralMessage(err.Severity(), err));
}

void PrintDeprecatedFeatureWarning(std::string_view feature, std::string_view replacement) {
  std::string text = "This feature " + std::string(feature);
  if (replacement.empty())
    text += " is deprecated and will be removed soon.";
  else
    text += " is deprecated, will be removed soon and being migrated to " + std::string(replacement) + ".";
  text += " Please update your config(s) according to release note and documentation before removal.";
  // An empty context is passed, so this warning never carries a session prefix.
  Log(common::ValueContext(), log::Severity::Warning, Error::New("common/errors", std::move(text)));
}

Error PrintRemovedFeatureError(std::string_view feature, std::string_view replacement) {
  std::string text = "The feature " + std::string(feature);
  if (replacement.empty())
    text += " has been removed.";
  else
    text += " has been removed and migrated to " + std::string(replacement) + ".";
  text += " Please update your config(s) according to release note and documentation.";
  // The error is only returned and is not logged here; the caller decides what to do with it.
  return Error::New("common/errors", std::move(text));
}

}  // namespace vexlo::common::errors
