#pragma once
// The system listener under every stream transport: a listening TCP socket with the
// stream's inbound socket options, or a UNIX socket guarded by a lock file.
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/result.h"
#include "transport/internet/socket_config.h"

namespace vexlo::transport::internet {

class SystemListener {
 public:
  ~SystemListener();
  SystemListener(const SystemListener&) = delete;
  SystemListener& operator=(const SystemListener&) = delete;

  // The next accepted connection as a socket connection on `conn_ex` (the io thread that
  // will serve it). Runs on the listener's executor.
  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Accept(asio::any_io_executor conn_ex);
  // Stops listening; a pending Accept fails. For a UNIX socket the socket file and the lock
  // file are removed.
  Status Close();
  common::net::Destination Addr() const { return addr_; }

 private:
  friend class DefaultListener;
  struct Impl;
  explicit SystemListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  common::net::Destination addr_;
  bool local_known_ = false;  // every accepted connection's local address is addr_
};

class DefaultListener {
 public:
  // `addr`: a TCP destination, or a UNIX destination whose text is the path, optionally
  // followed by "," and an octal permission (a leading "@" names an abstract socket, which
  // has neither lock file nor permission). The listener accepts on `ex`.
  static Result<std::unique_ptr<SystemListener>> Listen(asio::any_io_executor ex, const common::net::Destination& addr,
                                                        std::shared_ptr<const SocketConfig> sockopt);
};

}  // namespace vexlo::transport::internet
