#pragma once
// A blocking TCP client for byte-exact exchanges with the engine.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace vexlo::test {

class RawClient {
 public:
  explicit RawClient(int port, int timeout_s = 20) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  void Send(const std::vector<uint8_t>& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void Send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Exactly n bytes, or fewer when the peer closes or the time-out passes.
  std::vector<uint8_t> Recv(size_t n) {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Bytes until `marker` has arrived (or the peer closes, or the time-out passes).
  std::string RecvUntil(const std::string& marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Everything until the peer closes (or the time-out passes: then `closed` is false).
  std::vector<uint8_t> RecvAll(bool* closed = nullptr) {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    while (true) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0) {
        if (closed) *closed = true;
        return out;
      }
      if (r < 0) {
        if (closed) *closed = errno == ECONNRESET;
        return out;
      }
      out.insert(out.end(), buf, buf + r);
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace vexlo::test
