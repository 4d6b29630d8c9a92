/*
 * Appends NSS key log lines to a file opened once by KeyLog::Open. A shared_ptr owns the
 * descriptor and the destructor closes it. Write formats the label, client random and secret as
 * lowercase hex and emits each line with a single write call.
 */
#include "transport/internet/tls/keylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vexlo::transport::internet::tls {

Result<std::shared_ptr<KeyLog>> KeyLog::Open(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK stops open from
  // blocking on a FIFO, which the fstat check then rejects.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Error::New("transport/internet/tls", "failed to open " + path + " as master key log: " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("transport/internet/tls", "failed to open " + path + " as master key log: not a regular file");
  }
  return std::shared_ptr<KeyLog>(new KeyLog(fd));
}

KeyLog::~KeyLog() { ::close(fd_); }

void KeyLog::Write(std::string_view label, std::span<const uint8_t> client_random, std::span<const uint8_t> secret) {
  static const char* digits = "0123456789abcdef";
  std::string line(label);
  line += ' ';
  // Each byte becomes two hex digits, high nibble first: 0x3c gives "3c".
  for (uint8_t b : client_random) line += {digits[b >> 4], digits[b & 15]};
  line += ' ';
  for (uint8_t b : secret) line += {digits[b >> 4], digits[b & 15]};
  line += '\n';
  // One write per line: appends from several connections never interleave.
  (void)!::write(fd_, line.data(), line.size());
}

}  // namespace vexlo::transport::internet::tls
