#pragma once
// The UDP dispatcher of one client datagram connection: datagrams go out over one dispatched
// link (created on the first datagram, reused whatever their destination), replies come
// back through a callback. A link without replies for 60 seconds is torn down and made anew
// by the next datagram.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/net/destination.h"
#include "common/result.h"
#include "common/buf/link.h"

namespace vexlo::common::session {
class ConnectionContext;
}
namespace vexlo::common::signal {
class ActivityTimer;
}
namespace vexlo::features::routing {
class Dispatcher;
}

namespace vexlo::transport::internet::udp {

inline constexpr std::chrono::seconds kLinkIdle{60};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Called for every reply with its source; runs on the connection's io thread.
  using ResponseCallback = std::function<asio::awaitable<void>(common::buf::BufferPtr payload, common::net::Destination source)>;

  Dispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher, ResponseCallback callback,
             std::chrono::nanoseconds idle = kLinkIdle);
  ~Dispatcher();

  // Sends one datagram; `dest` routes a link when one has to be made. Failures are logged and
  // the datagram dropped.
  asio::awaitable<void> Dispatch(std::shared_ptr<common::session::ConnectionContext> ctx, common::net::Destination dest,
                                 common::buf::BufferPtr payload);
  // The client connection ended: no more links; the live one is torn down.
  void RemoveRay();

 private:
  struct Conn;
  Result<std::shared_ptr<Conn>> GetLink(const std::shared_ptr<common::session::ConnectionContext>& ctx,
                                         const common::net::Destination& dest);
  asio::awaitable<void> HandleReplies(std::shared_ptr<Dispatcher> self, std::shared_ptr<Conn> c, common::net::Destination dest);
  static void terminate(const std::shared_ptr<Conn>& c);

  std::shared_ptr<features::routing::Dispatcher> dispatcher_;
  ResponseCallback callback_;
  std::chrono::nanoseconds idle_;
  std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  bool closed_ = false;
};

}  // namespace vexlo::transport::internet::udp
