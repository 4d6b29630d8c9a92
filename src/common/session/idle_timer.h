#pragma once
// The inactivity timer of one connection: it cancels the connection's context when the
// timeout passes without activity (ActivityTimer::Update). The timer holds the context weakly,
// so it never keeps a finished connection alive.
#include <chrono>
#include <memory>

#include "common/session/connection_context.h"
#include "common/signal/activity_timer.h"

namespace vexlo::common::session {

inline std::shared_ptr<signal::ActivityTimer> CancelOnIdle(const std::shared_ptr<ConnectionContext>& ctx,
                                                           std::chrono::nanoseconds timeout) {
  std::weak_ptr<ConnectionContext> weak = ctx;
  return signal::ActivityTimer::CancelAfterInactivity(
      ctx->executor(),
      [weak] {
        if (auto c = weak.lock()) c->cancel();
      },
      timeout);
}

}  // namespace vexlo::common::session
