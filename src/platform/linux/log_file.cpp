/*
 * Opens an append-only log file inside a folder that only the effective user can change, then
 * reports its size, truncates it and writes to it. open creates missing folders and checks the
 * folder's owner and mode. It opens the file relative to that checked folder without following a
 * link, and refuses anything but a single-link regular file owned by the same user. LogFile owns
 * the raw descriptor and closes it on destruction or move assignment.
 */
#include "platform/log_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/fd.h"

namespace vexlo::platform {

using linux_fd::ErrnoError;
using linux_fd::UniqueFd;

namespace {

// mkdir -p with mode 0755; existing components are left as they are.
void MakeFolders(const std::string& folder) {
  // Starting at 1 skips the root '/'. For example, "/var/log/x" creates "/var", then "/var/log",
  // then "/var/log/x". The first failure other than EEXIST stops the loop, and open then reports
  // the folder error.
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    if (pos == folder.size() || folder[pos] == '/') {
      std::string part = folder.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
    }
  }
}

}  // namespace

// The moved-from object gets -1, so its destructor closes nothing.
LogFile::LogFile(LogFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LogFile> LogFile::open(const std::string& folder, const std::string& name) {
  MakeFolders(folder);
  // O_NOFOLLOW makes the open fail if the folder's last path component is a symbolic link.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return ErrnoError("open " + folder, errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return ErrnoError("stat " + folder, errno);
  // Anyone else able to add or replace entries could plant a link where the log goes.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error::New(folder + ": folder is not ours alone");

  // O_NONBLOCK: a planted FIFO must not hang the open; it is refused below.
  UniqueFd fd(::openat(dir.get(), name.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
  if (!fd) return ErrnoError("open " + folder + "/" + name, errno);
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + name, errno);
  // A link count above 1 means another name also reaches this file, so it is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return Error::New(folder + "/" + name + ": not a plain file of ours");
  ::fcntl(fd.get(), F_SETFL, O_APPEND);
  // The flags were just reset to O_APPEND alone, which drops O_NONBLOCK so later writes block
  // normally. release hands the descriptor to LogFile so that UniqueFd does not close it.
  return LogFile(fd.release());
}

Result<uint64_t> LogFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ErrnoError("stat", errno);
  return static_cast<uint64_t>(st.st_size);
}

// Because the descriptor is O_APPEND, writes after truncation start again at offset zero.
Status LogFile::truncate() {
  if (::ftruncate(fd_, 0) != 0) return ErrnoError("truncate", errno);
  return {};
}

Status LogFile::write(std::string_view data) { return linux_fd::WriteAll(fd_, data); }

Status WriteStderr(std::string_view data) { return linux_fd::WriteAll(STDERR_FILENO, data); }

}  // namespace vexlo::platform
