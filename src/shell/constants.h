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
// The ring also keeps no more than this many bytes of entries.
inline constexpr size_t kRingByteCapacity = 1024 * 1024;
// A log message longer than this is cut (before the date and time are put in front).
inline constexpr size_t kMaxLogMessage = 4096;
// A request line longer than this (line feed excluded) is refused and the connection closed.
inline constexpr size_t kMaxRequestLine = 4 * 1024 * 1024;
// Clients served at once; one more is told so and closed.
inline constexpr size_t kMaxControlClients = 32;
// A request line must be whole, and a reply taken, within this many seconds.
inline constexpr int kRequestLineSeconds = 30;
// Threads that run requests, and requests that may wait for one; more are answered "busy".
inline constexpr size_t kRequestThreads = 4;
inline constexpr size_t kRequestQueue = 8;
// Longest host name (RFC 1035) and display name a connect may carry.
inline constexpr size_t kMaxServerBytes = 253;
inline constexpr size_t kMaxNameBytes = 256;
inline constexpr uint64_t kInstallerMinSize = 1'000'000;
// A larger file is no installer of ours: the checked copy lives in memory.
inline constexpr uint64_t kInstallerMaxSize = 256ull * 1024 * 1024;

}  // namespace vexlo::shell
