#pragma once
// Hub: a listening datagram socket for inbound UDP workers. Receives datagrams from anyone
// and sends replies to any address. Used from one io thread.
#include <memory>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/buf/buffer.h"
#include "common/buf/io.h"
#include "common/net/socket_conn.h"
#include "common/result.h"
#include "transport/internet/socket_config.h"

namespace vexlo::transport::internet::udp {

struct Packet {
  common::buf::BufferPtr payload;
  common::net::Destination source;
  std::optional<common::net::Destination> target;  // the original destination, when reported
};

class Hub {
 public:
  // Binds address:port with the inbound socket options (failures of the options are logged).
  static Result<std::shared_ptr<Hub>> Listen(asio::any_io_executor ex, const common::net::Address& address, common::net::Port port,
                                             std::shared_ptr<const SocketConfig> sockopt);

  // The next datagram; an error once the hub is closed.
  asio::awaitable<Result<Packet>> Receive();
  asio::awaitable<common::buf::IoResult> WriteTo(std::span<const uint8_t> payload, const common::net::Destination& dest);
  Status Close() { return sock_->Close(); }
  common::net::Destination Addr() const { return sock_->LocalAddr(); }

 private:
  explicit Hub(std::unique_ptr<common::net::SocketConn> sock) : sock_(std::move(sock)) {}
  std::unique_ptr<common::net::SocketConn> sock_;
};

}  // namespace vexlo::transport::internet::udp
