/*
 * Turns hosts-file text into full-name host entries, and reads such a file from disk with size and
 * type checks before parsing. ReadSystemHosts opens, checks and reads the whole file into memory,
 * then hands the text to ParseSystemHosts, wrapping a failure of either step in one read error.
 * The parser keeps a name-to-index map, so each name has one entry that collects the addresses of
 * every line listing it.
 */
#include "app/dns/system_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace vexlo::app::dns {
namespace {

constexpr std::string_view kCaller = "app/dns";
// A hosts file larger than this is not read (a sane one is a few kilobytes).
constexpr off_t kMaxHostsFile = 64 << 20;

// Carriage return counts as a blank, so CRLF line endings leave no stray character on the last
// field.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

Error ReadError(Error cause) { return Error::New(kCaller, "failed to read system hosts").Base(std::move(cause)); }

Error Errno(const std::string& what) { return Error::New(kCaller, what + ": " + std::strerror(errno)); }

}  // namespace

Result<std::vector<HostConfig>> ParseSystemHosts(std::string_view text) {
  std::vector<HostConfig> out;
  std::unordered_map<std::string, size_t> by_name;  // name -> position in `out`
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The length is checked before the comment is cut, so a long comment also fails the whole
    // text.
    if (line.size() > kMaxHostsLine) return Error::New(kCaller, "line too long");
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && Blank(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !Blank(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    auto ip = common::net::ParseAddress(fields[0]);
    if (!ip.IsIP()) continue;
    for (size_t f = 1; f < fields.size(); ++f) {
      std::string name(fields[f]);
      if (name.back() == '.') name.pop_back();
      for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
      if (name.empty()) continue;
      // Example: the fields "Localhost." and "localhost" on one line both become "localhost"; the
      // second finds the entry through by_name and adds the same address to it again.
      auto [it, added] = by_name.emplace(name, out.size());
      if (added) out.push_back({DomainMatchingType::Full, name, {}, {}});
      out[it->second].ip.push_back(ip);
    }
  }
  return out;
}

Result<std::vector<HostConfig>> ReadSystemHosts(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO; the S_ISREG check below then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ReadError(Errno("open " + path));
  struct stat st {};
  std::string text;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Errno("stat " + path);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error::New(kCaller, path + " is not a regular file");
  } else if (st.st_size > kMaxHostsFile) {
    err = Error::New(kCaller, path + " is too large");
  } else {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Errno("read " + path);
        break;
      }
      if (n == 0) break;
      text.append(chunk, size_t(n));
      // Checked again while reading, since the file can grow after fstat.
      if (text.size() > size_t(kMaxHostsFile)) {
        err = Error::New(kCaller, path + " is too large");
        break;
      }
    }
  }
  ::close(fd);
  // The descriptor is already closed on every path before either error return.
  if (err) return ReadError(std::move(err));
  auto parsed = ParseSystemHosts(text);
  if (!parsed) return ReadError(parsed.error());
  return parsed;
}

}  // namespace vexlo::app::dns
