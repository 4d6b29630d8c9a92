#pragma once
// The plumbing every tunnelling outbound shares for one carried connection: dialling the server
// with retries, sending the protocol's header together with the client's first payload, and
// relaying both directions until the session ends. Each protocol keeps its own header, framing
// and messages; what is here is the same for all of them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/buf/io.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/protocol/headers.h"
#include "common/session/session.h"
#include "common/signal/activity_timer.h"
#include "common/task/task.h"
#include "common/value_context.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "proxy/server_conn_guard.h"

namespace vexlo::proxy {

// What the two relay tasks of one carried connection share; each protocol adds its own state.
struct RelaySession {
  common::buf::Link link;
  std::shared_ptr<common::net::Conn> conn;  // to the server
  common::net::Destination target;          // the client's destination
  std::shared_ptr<common::signal::ActivityTimer> timer;
  features::policy::Session policy;
  common::ValueContext log;  // the connection's log context
};

// An outbound that carries every connection to one server for one user, with the time-outs of
// that user's level.
class ServerOutbound : public Outbound {
 public:
  void set_policy(std::shared_ptr<features::policy::Manager> p) { policy_ = std::move(p); }
  const common::protocol::ServerSpec& server() const { return server_; }

 protected:
  // What every New ends with: `o` takes `server` and the instance's policy manager.
  template <class T>
  static Result<std::shared_ptr<T>> Ready(const common::ValueContext& ctx, std::shared_ptr<T> o,
                                          common::protocol::ServerSpec server) {
    o->server_ = std::move(server);
    if (auto e = RequirePolicy(ctx, o)) return e;
    return o;
  }
  // The session's policy for the user's level and the idle timer it starts, which `closer`
  // stops with the connection.
  void StartSession(RelaySession& s, SessionContext ctx, ServerConnGuard& closer) const;

  common::protocol::ServerSpec server_;
  std::shared_ptr<features::policy::Manager> policy_;

 private:
  static Status RequirePolicy(const common::ValueContext& ctx, std::shared_ptr<ServerOutbound> o);
};

// The server at `address`:`port` with its one user.
common::protocol::ServerSpec OneUserServer(const common::net::Address& address, uint32_t port,
                                           std::shared_ptr<const common::protocol::Account> account, std::string email,
                                           uint32_t level);

// The record of the session's outbound, named `name`, once it has a valid target; else the error
// "target not specified" from `package`.
Result<common::session::Outbound*> NamedOutbound(SessionContext ctx, std::string_view name, std::string_view package);

// Sets the idle timer's time-out when a relay task leaves, on every path: DownlinkOnly after the
// request side, UplinkOnly after the response side.
struct TimeoutOnExit {
  std::shared_ptr<common::signal::ActivityTimer> timer;
  std::chrono::nanoseconds timeout;
  ~TimeoutOnExit() { timer->SetTimeout(timeout); }
};

// Dials `server` through `dialer`: 5 attempts with pauses of 0, step, 2 x step ... ms. When all
// fail: "failed to find an available destination" (warning) from `package`, with the attempts'
// errors as its cause.
asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialServer(SessionContext ctx, std::shared_ptr<Dialer> dialer,
                                                                       common::net::Destination server, int step_ms,
                                                                       std::string_view package);

// What the one timed read of the client's first payload brought.
struct FirstPayload {
  Status err;              // a failed read (other than the time limit or the end) or write
  bool data = false;       // payload came and was written
  bool timed_out = false;  // nothing came within the wait
  bool ended = false;      // the client ended its stream
  bool timed = true;       // false: the link reader takes no time limit, nothing was read
};

// Waits up to `wait` for the client's first payload and writes it through `w`. Written into a
// buffering writer that already holds the protocol header, header and payload then leave in one
// write when the caller switches buffering off.
asio::awaitable<FirstPayload> ForwardFirstPayload(std::shared_ptr<common::buf::Reader> r,
                                                  std::shared_ptr<common::buf::Writer> w, std::chrono::nanoseconds wait);

// Copies `r` to `w` until the end, each transfer counting as activity on `timer`.
asio::awaitable<Status> Relay(std::shared_ptr<common::buf::Reader> r, std::shared_ptr<common::buf::Writer> w,
                              std::shared_ptr<common::signal::ActivityTimer> timer);

// Runs the request task and, once it has succeeded, the response task followed by closing the
// link's writer. A failure ends both and comes back as "connection ends" from `package`.
asio::awaitable<Status> RunSession(SessionContext ctx, common::buf::Link link, common::task::Task request,
                                   common::task::Task response, std::string_view package);

}  // namespace vexlo::proxy
