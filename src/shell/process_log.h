#pragma once
// The process log: one logger shared by every task. Each entry is "YYYY/MM/DD HH:MM:SS "
// (local time), the message, and a line feed unless the message ends with one. An entry goes
// to the log file, then the ring, then standard error, each in a single write; when a target
// fails the later ones miss that entry. Without a usable log file the ring is the only target.
#include <ctime>
#include <string>
#include <string_view>

namespace vexlo::shell {

// Opens <program data>/VexloVPN/core.log (emptied first when larger than 5 MiB) and sets up
// the fan-out. Runs once, first thing in the process.
void SetupLog();

// Logs one entry. Whatever the message holds, it stays one line of the log: control
// characters (line breaks included) and bytes that are no valid UTF-8 are written as
// backslash escapes, and a message longer than 4 KiB is cut. While the process runs, a log
// file grown beyond 5 MiB is emptied, as at start.
void LogLine(std::string_view message);
// The message as it is logged: escaped and cut as described above, no line feed.
std::string LogText(std::string_view message);
// Logs `message` and ends the process with exit status 1 at once, without any teardown.
[[noreturn]] void fatal(std::string_view message);

// One entry as written: the local date and time of `local`, the message, a line feed.
std::string FormatEntry(const std::tm& local, std::string_view message);

}  // namespace vexlo::shell
