#pragma once
// The engine log context of a connection: carries its session identifier, so that log
// entries written for it are prefixed with it.
#include "common/value_context.h"
#include "common/errors/logging.h"
#include "common/session/connection_context.h"

namespace vexlo::common::session {

inline common::ValueContext LogContext(const ConnectionContext* ctx) {
  if (!ctx || ctx->id == 0) return {};
  return common::ValueContext().With(errors::kSessionIdKey, std::make_shared<const uint32_t>(ctx->id));
}

}  // namespace vexlo::common::session
