#pragma once
// Where things live on this machine: the running executable, the program-data folder that
// holds the process log, the control channel's endpoint and the system's hosts file.
#include <string>

namespace vexlo::platform {

// Full path of the running executable, or empty when it cannot be found.
std::string ExecutablePath();
// The folder holding the running executable, or empty when it cannot be found.
std::string ExecutableDir();
// The machine-wide program-data folder: the ProgramData setting when set and not empty,
// otherwise the platform's default (/var/log on Linux, so the log is /var/log/VexloVPN/core.log).
std::string ProgramDataDir();
// The control channel's endpoint: VEXLO_CONTROL_SOCKET when set and not empty, otherwise the
// platform's default (/run/vexlovpn.sock on Linux, the named pipe \\.\pipe\vexlovpn on Windows).
std::string ControlChannelPath();
// The operating system's hosts file: /etc/hosts on Linux; on Windows the SystemRoot setting
// joined with System32\drivers\etc\hosts. Fixed by the platform: no document chooses it.
std::string SystemHostsPath();

}  // namespace vexlo::platform
