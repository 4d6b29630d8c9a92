/*
 * Resolves Linux file locations: the running executable and its directory from /proc/self/exe,
 * plus data-directory, control-socket and hosts paths. The data directory and control socket can
 * be set through environment settings and fall back to fixed defaults.
 */
#include "platform/paths.h"

#include <climits>
#include <unistd.h>

#include "common/platform/env_settings.h"

namespace vexlo::platform {

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink does not add a terminating NUL, and a result that fills the whole buffer may be cut
  // short, so that case yields an empty string, as a failure does.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableDir() {
  std::string exe = ExecutablePath();
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  // For "/prog" the slash is at index 0, so the root "/" is returned instead of an empty string.
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::string ProgramDataDir() {
  std::string v = common::platform::EnvSettingOr("ProgramData", "");
  return v.empty() ? std::string("/var/log") : v;
}

std::string ControlChannelPath() {
  std::string v = common::platform::EnvSettingOr("VEXLO_CONTROL_SOCKET", "");
  return v.empty() ? std::string("/run/vexlovpn.sock") : v;
}

std::string SystemHostsPath() { return "/etc/hosts"; }

}  // namespace vexlo::platform
