#pragma once
// The server side of UDP-over-TCP (the "sp.udp-over-tcp.arpa" and "sp.v2.udp-over-tcp.arpa"
// magic destinations): datagrams framed in a byte stream are sent from a local datagram
// socket, and datagrams that come back are framed into the stream.
//
// Framing. A packet is an address, a port (2 bytes, most significant first), a length
// (2 bytes, most significant first) and the payload. The packet address is a type byte
// (0 IPv4, 1 IPv6, 2 domain with a length byte) and the address bytes. Version 2 starts the
// stream with a request: a connect flag byte and the destination in the SOCKS form (type
// 1 IPv4, 3 domain, 4 IPv6, then the port); with the flag set, every packet after it is only
// a length and a payload, for that destination.
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "common/net/conn.h"
#include "common/net/socket_conn.h"

namespace vexlo::transport::internet::uot {

inline constexpr std::string_view kMagicAddress = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicAddressV2 = "sp.v2.udp-over-tcp.arpa";

// 1 or 2 for a magic destination domain, else 0.
int MagicVersion(std::string_view domain);

class ServerConn final : public common::net::Conn {
 public:
  // Takes ownership of the bound datagram socket `fd`.
  ServerConn(asio::any_io_executor ex, int fd, int version);

  // Framed datagrams that arrived on the socket.
  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override;
  // Framed datagrams to send; a frame may span several writes.
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override;
  Status Close() override { return sock_->Close(); }
  common::net::Destination LocalAddr() const override { return sock_->LocalAddr(); }
  common::net::Destination RemoteAddr() const override;
  void SetReadDeadline(common::net::Deadline d) override { sock_->SetReadDeadline(d); }
  void SetWriteDeadline(common::net::Deadline d) override { sock_->SetWriteDeadline(d); }

 private:
  asio::awaitable<Status> send(const common::net::Destination& dest, std::span<const uint8_t> payload);

  std::unique_ptr<common::net::SocketConn> sock_;
  int version_;
  std::vector<uint8_t> in_;   // written bytes not yet a whole frame
  std::vector<uint8_t> out_;  // framed bytes not yet read
  size_t out_pos_ = 0;
  bool have_request_ = false;
  std::optional<common::net::Destination> connect_to_;  // version 2 connect mode
  std::optional<std::pair<std::string, common::net::Address>> resolved_;  // last domain resolved
};

}  // namespace vexlo::transport::internet::uot
