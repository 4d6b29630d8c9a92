#pragma once
// The operating system's hosts file as hosts entries: one full-name entry per name, with the
// addresses of every line that lists it, in the order the names first appear.
//
// Lines: blanks trimmed, everything from the first "#" dropped, then blank-separated fields;
// the first field must be an IP address and at least one name must follow, otherwise the line
// is skipped. Names lose one trailing "." and are lower-cased. A line longer than 64 KiB fails
// the whole file.
#include <string>
#include <string_view>
#include <vector>

#include "app/dns/config.h"
#include "common/result.h"

namespace vexlo::app::dns {

inline constexpr size_t kMaxHostsLine = 64 * 1024;

Result<std::vector<HostConfig>> ParseSystemHosts(std::string_view text);
// Reads and parses the file at `path` (the platform's hosts file; tests give their own).
// Fails with "failed to read system hosts" when it cannot be opened, read or parsed.
Result<std::vector<HostConfig>> ReadSystemHosts(const std::string& path);

}  // namespace vexlo::app::dns
