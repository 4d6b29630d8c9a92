#pragma once
// The per-connection context: the session records, policy values and typed extension slots of
// one connection, plus its cancellation. Shared by the connection's tasks through shared_ptr.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "common/value_context.h"
#include "common/session/session.h"

namespace vexlo::common::task {
class TaskGroup;
}

namespace vexlo::common::session {

class ConnectionContext : public std::enable_shared_from_this<ConnectionContext> {
 public:
  // A root context on io executor `ex` (the connection's thread).
  static std::shared_ptr<ConnectionContext> make(asio::any_io_executor ex);
  // A child: copies the parent's values and is cancelled with it. On `ex` when given (work
  // handed to another io thread), else on the parent's executor.
  static std::shared_ptr<ConnectionContext> ChildOf(const std::shared_ptr<ConnectionContext>& parent,
                                           std::optional<asio::any_io_executor> ex = std::nullopt);
  // A copy of the parent's values on the same executor that is NOT cancelled with it (work
  // that must outlive the caller's cancellation, such as a chained outbound).
  static std::shared_ptr<ConnectionContext> DetachedCopyOf(const std::shared_ptr<ConnectionContext>& parent);

  const asio::any_io_executor& executor() const { return ex_; }

  // The engine context this connection runs under (instance values, log session id).
  common::ValueContext engine;
  // Session identifier used as log prefix (0: none).
  uint32_t id = 0;
  std::shared_ptr<Inbound> inbound;
  // One per outbound hop; the last is the current one.
  std::vector<std::shared_ptr<Outbound>> outbounds;
  std::shared_ptr<Content> content;
  // Per-connection buffer size of the session's policy in bytes (negative: no limit); unset
  // means the default policy.
  std::optional<int64_t> buffer_size;
  std::optional<Sockopt> sockopt;
  std::optional<net::Network> allowed_network;
  bool timeout_only = false;
  bool is_reverse_mux = false;
  std::optional<TlsInspection> tls;
  // The connection's task group (on this context's executor), when its inbound made one: work
  // spawned for the connection joins it, so the inbound can cancel and join it before freeing
  // the connection. Children on the same executor share it; detached copies do not.
  std::shared_ptr<task::TaskGroup> group;
  // Set by a caller outside the engine's io threads (the TUN forwarder's thread): the
  // dispatcher hands the flow to an io thread of its choosing instead of this executor's.
  bool from_outside_io = false;

  // Typed slots for values of other packages (dispatcher, outbound handler, error receiver...).
  template <class T>
  void set(std::shared_ptr<T> v) {
    slots_[std::type_index(typeid(T))] = std::move(v);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // The current hop (null without one).
  Outbound* outbound() const { return outbounds.empty() ? nullptr : outbounds.back().get(); }

  // Cancellation. cancel() may be called from any thread; the hooks run once, on the
  // connection's io thread. A hook added after cancellation runs at once (on the caller's
  // thread, which must then be the connection's).
  using HookId = uint64_t;
  HookId OnCancel(std::function<void()> hook);
  void RemoveHook(HookId id);
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // The error reported by work that ended because of cancellation: "context canceled".
  static const Error& CanceledError();

 private:
  explicit ConnectionContext(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void RunHooks();

  asio::any_io_executor ex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
  std::mutex mu_;
  std::vector<std::pair<HookId, std::function<void()>>> hooks_;
  HookId next_hook_ = 1;
  std::atomic<bool> cancelled_{false};
  bool hooks_ran_ = false;
};

using ContextPtr = std::shared_ptr<ConnectionContext>;

// A child for a connection carried inside a multiplexed one: a fresh one-hop outbound list and
// a copy of the parent's Content (attributes included).
ContextPtr SubContextFromMuxInbound(const ContextPtr& parent);
// The "forcedOutboundTag" attribute of the context's Content (created when needed).
void SetForcedOutboundTagToContext(ConnectionContext& ctx, std::string tag);
std::string GetForcedOutboundTagFromContext(const ConnectionContext& ctx);

// Receives outbound failures for the code that dispatched the connection.
class OutboundErrorReceiver {
 public:
  virtual ~OutboundErrorReceiver() = default;
  virtual void submit(const Error& err) = 0;
};
void SubmitOutboundErrorToOriginator(const ConnectionContext& ctx, const Error& err);

}  // namespace vexlo::common::session
