/*
 * Listen opens a datagram socket of the address's family, applies the inbound options, binds it
 * and hands the descriptor to a SocketConn. Receive and WriteTo pass straight through to the
 * shared packet helpers on that socket.
 */
#include "transport/internet/udp/hub.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors/logging.h"
#include "platform/socket_options.h"
#include "transport/internet/packet_conn.h"

namespace vexlo::transport::internet::udp {

namespace {
constexpr std::string_view kPkg = "transport/internet/udp";
}  // namespace

Result<std::shared_ptr<Hub>> Hub::Listen(asio::any_io_executor ex, const common::net::Address& address, common::net::Port port,
                                         std::shared_ptr<const SocketConfig> sockopt) {
  auto sa = common::net::RawNetAddr(common::net::UDPDestination(address, port));
  if (!sa) return Error::New(kPkg, "invalid listening address " + address.String());
  // SOCK_CLOEXEC keeps the descriptor from leaking into child processes.
  int fd = ::socket(sa->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(kPkg, "failed to open socket").Base(Error::New(std::strerror(errno)));
  // Failures to apply options are only logged, and listening continues.
  if (sockopt)
    if (auto err = platform::ApplyInboundSocketOptions(fd, "udp", *sockopt))
      common::errors::LogInfoInner({}, kPkg, err, "failed to apply socket options to incoming connection");
  // No SocketConn owns the descriptor yet, so it is closed here; the error text is built from
  // errno before close can change it.
  if (::bind(fd, sa->get(), sa->len) != 0) {
    Error err = Error::New(kPkg, "failed to listen UDP on " + common::net::UDPDestination(address, port).NetAddr())
                    .Base(Error::New(std::strerror(errno)));
    ::close(fd);
    return err;
  }
  return std::shared_ptr<Hub>(new Hub(std::make_unique<common::net::SocketConn>(std::move(ex), fd, true)));
}

asio::awaitable<Result<Packet>> Hub::Receive() {
  auto r = co_await ReceivePacket(*sock_);
  if (!r) co_return r.error();
  // Plain sockets report no original destination, so target is left empty.
  co_return Packet{std::move(r->payload), r->source, std::nullopt};
}

asio::awaitable<common::buf::IoResult> Hub::WriteTo(std::span<const uint8_t> payload, const common::net::Destination& dest) {
  co_return co_await SendTo(*sock_, payload, dest);
}

}  // namespace vexlo::transport::internet::udp
