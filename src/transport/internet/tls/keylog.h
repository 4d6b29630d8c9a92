#pragma once
// The NSS key log: one "LABEL client_random secret" line per traffic secret, so that a capture
// can be decrypted (tshark, wireshark).
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vexlo::transport::internet::tls {

class KeyLog {
 public:
  // Opens `path` for appending: created with mode 0600 when missing; a symbolic link, or
  // anything but a regular file, is refused.
  static Result<std::shared_ptr<KeyLog>> Open(const std::string& path);
  ~KeyLog();
  void Write(std::string_view label, std::span<const uint8_t> client_random, std::span<const uint8_t> secret);

 private:
  explicit KeyLog(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vexlo::transport::internet::tls
