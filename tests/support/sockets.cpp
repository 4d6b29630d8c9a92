/*
 * Opens blocking IPv4 loopback sockets for tests: a TCP listener and a UDP socket on ports the
 * kernel picks, and a TCP client to a given port. Both binding helpers bind to port 0, then read
 * the real port back with getsockname and hand it out through the port pointer.
 */
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexlo::test {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Converts the kernel-assigned port back to host byte order.
  return ntohs(a.sin_port);
}

}  // namespace

int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  *port = BoundPort(fd);
  return fd;
}

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(port);
  // On a failed connect the socket is closed here, so the caller only has to check for -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int UdpLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A 10 second receive time-out keeps a test's recv from blocking forever when no datagram
  // arrives.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port pointer is optional here, unlike in ListenLoopback, which always writes it.
  if (port) *port = BoundPort(fd);
  return fd;
}

}  // namespace vexlo::test
