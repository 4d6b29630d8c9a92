#pragma once
// The socket-level dialer that every transport uses underneath: opens a TCP or UNIX stream
// socket (or a datagram socket) to a destination, with the stream's socket options, a
// connect time-out of 16 s and TCP keep-alive. A domain destination that no strategy resolved
// before is resolved here by the system resolver (off the io thread) and its addresses are
// tried in order.
//
// Cancellation: the dial coroutines honour asio's per-operation cancellation (a terminal or
// partial cancellation of the awaiting coroutine aborts the connect and closes the socket).
#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/result.h"
#include "transport/internet/socket_config.h"

namespace vexlo::transport::internet {

using StreamSocket = asio::generic::stream_protocol::socket;

// A datagram socket and the resolved destination it sends to. It is connected to `dest` when
// the socket options bind a local address and port, unconnected otherwise.
struct PacketSocket {
  asio::ip::udp::socket socket;
  common::net::Destination dest;
  bool connected = false;
};

inline constexpr std::chrono::seconds kConnectTimeout{16};
inline constexpr int kDefaultKeepAliveSeconds = 45;

// The largest keep-alive idle time and probe interval the system accepts, in seconds.
inline constexpr int32_t kMaxKeepAliveSeconds = 32767;

// Rejects an idle/interval pair of which exactly one is negative, or a positive value the
// system cannot take, with "invalid TcpKeepAliveIdle or TcpKeepAliveInterval value: I N".
// Checked by sign and range, never by multiplying (the product overflows 32 bits).
Status CheckKeepAlive(int32_t idle, int32_t interval);

// Called with (network, address text, socket) on every new socket before the engine's own
// options; a failure is logged and ignored.
using SocketController = std::function<Status(std::string_view network, std::string_view address, int fd)>;

class DefaultSystemDialer {
 public:
  // The process's one system dialer.
  static DefaultSystemDialer& Instance();

  // Before engines start only.
  void RegisterController(SocketController c) { controllers_.push_back(std::move(c)); }
  bool HasControllers() const { return !controllers_.empty(); }
  // Runs every external controller on a new socket; failures are logged at info severity.
  void ApplyControllers(std::string_view network, std::string_view address, int fd) const;

  // A connected stream to a TCP or UNIX destination. `source` is the local address to send
  // from; absent or 0.0.0.0 means any.
  asio::awaitable<Result<StreamSocket>> DialStream(common::net::Destination dest, std::optional<common::net::Address> source,
                                                   std::shared_ptr<const SocketConfig> sockopt,
                                                   std::chrono::milliseconds timeout = kConnectTimeout);

  // A datagram socket for a UDP destination, which is resolved here: bound to `source` (or
  // any) and unconnected, or bound to the options' address and port and connected.
  asio::awaitable<Result<PacketSocket>> DialPacket(common::net::Destination dest, std::optional<common::net::Address> source,
                                                   std::shared_ptr<const SocketConfig> sockopt);

  // Either of the above as a connection on the calling coroutine's executor: a stream, a
  // connected datagram socket, or an unconnected one wrapped in a PacketConnWrapper.
  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> Dial(std::optional<common::net::Address> source, common::net::Destination dest,
                                                          std::shared_ptr<const SocketConfig> sockopt);

 private:
  Status control(std::string_view network, std::string_view address, int fd, const SocketConfig* sockopt) const;
  std::vector<SocketController> controllers_;
};

}  // namespace vexlo::transport::internet
