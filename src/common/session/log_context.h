#pragma once
// The engine log context of a connection: carries its session identifier, so that log
// entries written for it are prefixed with it.
#include "common/context.h"
#include "common/errors/logging.h"
#include "common/session/context.h"

namespace vexlo::common::session {

inline common::Context LogContext(const Context* ctx) {
  if (!ctx || ctx->id == 0) return {};
  return common::Context().With(errors::kSessionIdKey, std::make_shared<const uint32_t>(ctx->id));
}

}  // namespace vexlo::common::session
