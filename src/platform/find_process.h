#pragma once
// Which local process owns a connection, found from the connection's local end (its source
// as the engine sees it).
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/net/address.h"
#include "common/net/network.h"
#include "common/net/port.h"
#include "common/result.h"

namespace vexlo::platform {

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;  // the executable's last path component
  std::string path;  // the executable's full path
};

// The owner of the TCP or UDP socket bound to `ip`:`port` on this machine. An address that
// is not local fails with "the source address is not from local machine."; no owner: "not
// found".
Result<ProcessInfo> FindProcess(common::net::Network network, const common::net::Address& ip, common::net::Port port);

// Owner look-ups walk the descriptors of every process, and a program tends to open many
// connections at once: found owners are kept for a short while (a port is soon reused by
// another program), for a bounded number of connections. Failures are not kept.
class ProcessCache {
 public:
  using Lookup = std::function<Result<ProcessInfo>(common::net::Network, const common::net::Address&, common::net::Port)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ProcessCache(Lookup lookup, Clock clock, std::chrono::steady_clock::duration keep, size_t max_entries);

  Result<ProcessInfo> Find(common::net::Network network, const common::net::Address& ip, common::net::Port port);
  size_t size() const;

 private:
  struct Entry {
    ProcessInfo info;
    std::chrono::steady_clock::time_point until;
  };
  Lookup lookup_;
  Clock clock_;
  std::chrono::steady_clock::duration keep_;
  size_t max_entries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// FindProcess through one process-wide cache (two seconds, 4096 connections).
Result<ProcessInfo> FindProcessCached(common::net::Network network, const common::net::Address& ip, common::net::Port port);

// The path of this process's executable.
Result<std::string> SelfExecutablePath();

// The message of the error for an address that is not local.
inline constexpr std::string_view kNotLocalMessage = "the source address is not from local machine.";

}  // namespace vexlo::platform
