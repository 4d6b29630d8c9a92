#include "platform/paths.h"

#include <climits>
#include <unistd.h>

#include "common/platform/env_settings.h"

namespace vexlo::platform {

std::string executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string executable_dir() {
  std::string exe = executable_path();
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::string program_data_dir() {
  std::string v = common::platform::env_setting_or("ProgramData", "");
  return v.empty() ? std::string("/var/log") : v;
}

std::string control_channel_path() {
  std::string v = common::platform::env_setting_or("VEXLO_CONTROL_SOCKET", "");
  return v.empty() ? std::string("/run/vexlovpn.sock") : v;
}

}  // namespace vexlo::platform
