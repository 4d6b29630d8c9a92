#pragma once
// Ties an outbound's connection to its server to the session: cancelling the session closes
// the connection, and when the outbound's Process returns, on every path, the hook is dropped,
// the idle timer (if one was set) stops and the connection is closed.
#include <memory>

#include "common/net/conn.h"
#include "common/session/connection_context.h"
#include "common/signal/activity_timer.h"

namespace vexlo::proxy {

class ServerConnGuard {
 public:
  ServerConnGuard(std::shared_ptr<common::session::ConnectionContext> ctx, std::shared_ptr<common::net::Conn> conn)
      : ctx_(std::move(ctx)), conn_(std::move(conn)), hook_(ctx_->OnCancel([c = conn_] { (void)c->Close(); })) {}
  ServerConnGuard(const ServerConnGuard&) = delete;
  ServerConnGuard& operator=(const ServerConnGuard&) = delete;
  ~ServerConnGuard() {
    ctx_->RemoveHook(hook_);
    if (timer_) timer_->stop();
    (void)conn_->Close();
  }
  // The session's idle timer, stopped with the connection.
  void set_timer(std::shared_ptr<common::signal::ActivityTimer> timer) { timer_ = std::move(timer); }

 private:
  std::shared_ptr<common::session::ConnectionContext> ctx_;
  std::shared_ptr<common::net::Conn> conn_;
  common::session::ConnectionContext::HookId hook_;
  std::shared_ptr<common::signal::ActivityTimer> timer_;
};

}  // namespace vexlo::proxy
