#pragma once
// Constants of the service shell.
#include <cstddef>
#include <cstdint>

namespace vexlo::shell {

inline constexpr const char* kVersion = "1.0.2";
// Service name, adapter name and log folder name.
inline constexpr const char* kServiceName = "VexloVPN";
inline constexpr const char* kLogFileName = "core.log";
// A log file larger than this is emptied at start.
inline constexpr uint64_t kLogSizeLimit = 5 * 1024 * 1024;
inline constexpr size_t kRingCapacity = 500;
// Lines handed out by the control channel's `log` command.
inline constexpr size_t kLogCommandLines = 60;
// A request line longer than this (line feed excluded) is refused and the connection closed.
inline constexpr size_t kMaxRequestLine = 16 * 1024 * 1024;
inline constexpr uint64_t kInstallerMinSize = 1'000'000;

}  // namespace vexlo::shell
