#pragma once
// Which local process owns a connection, found from the connection's local end (its source
// as the engine sees it).
#include <sys/types.h>

#include <string>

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

// The path of this process's executable.
Result<std::string> SelfExecutablePath();

// The message of the error for an address that is not local.
inline constexpr std::string_view kNotLocalMessage = "the source address is not from local machine.";

}  // namespace vexlo::platform
