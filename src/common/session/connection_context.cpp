/*
 * Builds connection contexts and links a child's cancellation to its parent's. ChildOf starts from
 * DetachedCopyOf and joins the two through cancel hooks that hold each other weakly, so neither
 * keeps the other alive. cancel() sets an atomic flag once and hands RunHooks to the context's
 * executor, which drains the hook list under mu_ and runs it outside the lock; OnCancel after that
 * runs its hook at once.
 */
#include "common/session/connection_context.h"

#include <asio/dispatch.hpp>

namespace vexlo::common::session {

std::shared_ptr<ConnectionContext> ConnectionContext::make(asio::any_io_executor ex) {
  return std::shared_ptr<ConnectionContext>(new ConnectionContext(std::move(ex)));
}

// Copies the value fields and the slot map, so slot objects and Content are shared rather than
// duplicated; group, the hooks and the cancelled state are not copied.
std::shared_ptr<ConnectionContext> ConnectionContext::DetachedCopyOf(const std::shared_ptr<ConnectionContext>& parent) {
  auto c = std::shared_ptr<ConnectionContext>(new ConnectionContext(parent->ex_));
  c->engine = parent->engine;
  c->id = parent->id;
  c->inbound = parent->inbound;
  c->outbounds = parent->outbounds;
  c->content = parent->content;
  c->buffer_size = parent->buffer_size;
  c->sockopt = parent->sockopt;
  c->allowed_network = parent->allowed_network;
  c->timeout_only = parent->timeout_only;
  c->is_reverse_mux = parent->is_reverse_mux;
  c->tls = parent->tls;
  c->from_outside_io = parent->from_outside_io;
  c->slots_ = parent->slots_;
  return c;
}

std::shared_ptr<ConnectionContext> ConnectionContext::ChildOf(const std::shared_ptr<ConnectionContext>& parent,
                                           std::optional<asio::any_io_executor> ex) {
  auto c = DetachedCopyOf(parent);
  if (ex)
    c->ex_ = std::move(*ex);
  else
    c->group = parent->group;
  std::weak_ptr<ConnectionContext> weak = c;
  auto hook = parent->OnCancel([weak] {
    if (auto child = weak.lock()) child->cancel();
  });
  // The parent's hook list would otherwise grow with every child that ends first.
  std::weak_ptr<ConnectionContext> weak_parent = parent;
  c->OnCancel([weak_parent, hook] {
    if (auto p = weak_parent.lock()) p->RemoveHook(hook);
  });
  return c;
}

const Error& ConnectionContext::CanceledError() {
  // Allocated once and never freed, so the returned reference stays valid even while statics are
  // being destroyed.
  static const Error& e = *new Error(Error::New("context canceled"));
  return e;
}

ConnectionContext::HookId ConnectionContext::OnCancel(std::function<void()> hook) {
  {
    std::lock_guard lk(mu_);
    if (!hooks_ran_) {
      hooks_.emplace_back(next_hook_, std::move(hook));
      // Ids start at 1; 0 is returned when the hook already ran, and RemoveHook(0) then matches
      // nothing.
      return next_hook_++;
    }
  }
  // Runs outside mu_, so a hook may call back into this context, such as RemoveHook, without
  // deadlocking on the non-recursive mutex.
  hook();
  return 0;
}

void ConnectionContext::RemoveHook(HookId id) {
  std::lock_guard lk(mu_);
  for (auto it = hooks_.begin(); it != hooks_.end(); ++it)
    if (it->first == id) {
      hooks_.erase(it);
      return;
    }
}

void ConnectionContext::cancel() {
  // Only the first call gets past here; dispatch runs RunHooks inline when already on the
  // executor, else queues it, and the captured pointer keeps the context alive until then.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  asio::dispatch(ex_, [self = shared_from_this()] { self->RunHooks(); });
}

void ConnectionContext::RunHooks() {
  std::vector<std::pair<HookId, std::function<void()>>> hooks;
  {
    std::lock_guard lk(mu_);
    hooks_ran_ = true;
    hooks.swap(hooks_);
  }
  for (auto& [id, h] : hooks) h();
}

ContextPtr SubContextFromMuxInbound(const ContextPtr& parent) {
  auto c = ConnectionContext::ChildOf(parent);
  c->outbounds = {std::make_shared<Outbound>()};
  // A copy of the parent's content, so per-stream changes stay with the stream.
  if (parent->content) c->content = std::make_shared<Content>(*parent->content);
  return c;
}

void SetForcedOutboundTagToContext(ConnectionContext& ctx, std::string tag) {
  // Content may be shared with detached copies, so the attribute is seen by every context holding
  // the same pointer.
  if (!ctx.content) ctx.content = std::make_shared<Content>();
  ctx.content->SetAttribute(kForcedOutboundTagKey, std::move(tag));
}

std::string GetForcedOutboundTagFromContext(const ConnectionContext& ctx) {
  return ctx.content ? ctx.content->Attribute(kForcedOutboundTagKey) : std::string();
}

void SubmitOutboundErrorToOriginator(const ConnectionContext& ctx, const Error& err) {
  if (auto r = ctx.get<OutboundErrorReceiver>()) r->submit(err);
}

}  // namespace vexlo::common::session
