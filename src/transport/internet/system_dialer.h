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

#include "common/net/destination.h"
#include "common/result.h"
#include "transport/internet/socket_config.h"

namespace vexlo::transport::internet {

using StreamSocket = asio::generic::stream_protocol::socket;

// A datagram socket and the resolved destination it sends to. It is connected to `dest` when
// the socket options bind a local address and port, unconnected otherwise.
struct PacketSocket {
  asio::ip::udp::socket socket;
  net::Destination dest;
  bool connected = false;
};

inline constexpr std::chrono::seconds kConnectTimeout{16};
inline constexpr int kDefaultKeepAliveSeconds = 45;

// Rejects an idle/interval pair of which exactly one is negative (the product would be
// negative); checked by sign, so large values cannot overflow.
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

  // A connected stream to a TCP or UNIX destination. `source` is the local address to send
  // from; absent or 0.0.0.0 means any.
  asio::awaitable<Result<StreamSocket>> DialStream(net::Destination dest, std::optional<net::Address> source,
                                                   std::shared_ptr<const SocketConfig> sockopt,
                                                   std::chrono::milliseconds timeout = kConnectTimeout);

  // A datagram socket for a UDP destination, which is resolved here: bound to `source` (or
  // any) and unconnected, or bound to the options' address and port and connected.
  asio::awaitable<Result<PacketSocket>> DialPacket(net::Destination dest, std::optional<net::Address> source,
                                                   std::shared_ptr<const SocketConfig> sockopt);

 private:
  Status control(std::string_view network, std::string_view address, int fd, const SocketConfig* sockopt) const;
  std::vector<SocketController> controllers_;
};

}  // namespace vexlo::transport::internet
