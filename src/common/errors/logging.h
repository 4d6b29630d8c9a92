#pragma once
// Logging through engine errors: each entry point makes an engine error with the given
// severity, the calling package, the cause and, inside a connection, the connection's session
// identifier as prefix; then records a GeneralMessage whose severity is the error's (the most
// severe along its cause chain). A message the log in charge would drop (common::log::Wanted) is not
// made at all.
//
//   common::errors::LogInfoInner(ctx, "app/proxyman/inbound", err, "connection ends");
#include <cstdint>
#include <string_view>

#include "common/value_context.h"
#include "common/errors/error.h"
#include "common/log/handler.h"
#include "common/serial/string.h"

namespace vexlo::common::errors {

// Where a connection's context keeps its session identifier (0 or absent: none).
inline const common::ContextKey<const uint32_t> kSessionIdKey{"session.id"};

// Makes the error (with the context's session identifier as prefix) and records it.
void Log(const common::ValueContext& ctx, log::Severity severity, Error err);

// An error with the context's session identifier as prefix, when there is one.
Error WithSessionPrefix(const common::ValueContext& ctx, Error err);

template <class... Ts>
void LogDebug(const common::ValueContext& ctx, std::string_view caller, const Ts&... values) {
  if (!log::Wanted(log::Severity::Debug)) return;
  Log(ctx, log::Severity::Debug, Error::New(caller, common::serial::Concat(values...)));
}
template <class... Ts>
void LogInfo(const common::ValueContext& ctx, std::string_view caller, const Ts&... values) {
  if (!log::Wanted(log::Severity::Info)) return;
  Log(ctx, log::Severity::Info, Error::New(caller, common::serial::Concat(values...)));
}
template <class... Ts>
void LogWarning(const common::ValueContext& ctx, std::string_view caller, const Ts&... values) {
  if (!log::Wanted(log::Severity::Warning)) return;
  Log(ctx, log::Severity::Warning, Error::New(caller, common::serial::Concat(values...)));
}
template <class... Ts>
void LogError(const common::ValueContext& ctx, std::string_view caller, const Ts&... values) {
  if (!log::Wanted(log::Severity::Error)) return;
  Log(ctx, log::Severity::Error, Error::New(caller, common::serial::Concat(values...)));
}
template <class... Ts>
void LogDebugInner(const common::ValueContext& ctx, std::string_view caller, Error cause, const Ts&... values) {
  if (!log::Wanted(log::MoreSevere(log::Severity::Debug, cause.Severity()))) return;
  Log(ctx, log::Severity::Debug, Error::New(caller, common::serial::Concat(values...)).Base(std::move(cause)));
}
template <class... Ts>
void LogInfoInner(const common::ValueContext& ctx, std::string_view caller, Error cause, const Ts&... values) {
  if (!log::Wanted(log::MoreSevere(log::Severity::Info, cause.Severity()))) return;
  Log(ctx, log::Severity::Info, Error::New(caller, common::serial::Concat(values...)).Base(std::move(cause)));
}
template <class... Ts>
void LogWarningInner(const common::ValueContext& ctx, std::string_view caller, Error cause, const Ts&... values) {
  if (!log::Wanted(log::MoreSevere(log::Severity::Warning, cause.Severity()))) return;
  Log(ctx, log::Severity::Warning, Error::New(caller, common::serial::Concat(values...)).Base(std::move(cause)));
}
template <class... Ts>
void LogErrorInner(const common::ValueContext& ctx, std::string_view caller, Error cause, const Ts&... values) {
  if (!log::Wanted(log::MoreSevere(log::Severity::Error, cause.Severity()))) return;
  Log(ctx, log::Severity::Error, Error::New(caller, common::serial::Concat(values...)).Base(std::move(cause)));
}

// "This feature F is deprecated, will be removed soon and being migrated to R. ..." logged
// at warning level (without a replacement: "... is deprecated and will be removed soon. ...").
void PrintDeprecatedFeatureWarning(std::string_view feature, std::string_view replacement);
// "The feature F has been removed and migrated to R. Please update your config(s) ..."
Error PrintRemovedFeatureError(std::string_view feature, std::string_view replacement);

}  // namespace vexlo::common::errors
