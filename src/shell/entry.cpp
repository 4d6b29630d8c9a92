#include "shell/entry.h"

#include <csignal>
#include <cstdio>
#include <string>

#include "cmd/register_all.h"
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "shell/constants.h"
#include "shell/control_server.h"
#include "shell/process_log.h"
#include "shell/service.h"
#include "shell/stop_signal.h"
#include "shell/tunnel.h"

namespace vexlo::shell {

namespace {

void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int report(const Error& err, const char* success) {
  if (err) {
    PrintLine("ошибка: " + err.String());
    return 1;
  }
  PrintLine(success);
  return 0;
}

}  // namespace

int RunEntry(int argc, char** argv) {
  // A client that goes away mid-reply must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  SetupLog();
  std::string exe = platform::ExecutablePath();
  std::string mode = argc > 1 ? argv[1] : "run";
  vexlo::cmd::RegisterAll();
  auto tunnel = std::make_shared<Tunnel>();

  if (mode == "console") {
    LogLine(std::string("vexlo-core ") + kVersion + ": консольный режим, канал " + platform::ControlChannelPath());
    // A killed process may have left routes, rules or DNS settings behind.
    tunnel->recover();
    StopSignal never;  // nothing raises it: the console runs until it is ended from outside
    if (Error err = ServePipe(tunnel, never)) fatal(err.String());
    return 0;
  }
  if (mode == "install") return report(InstallService(exe), "служба установлена");
  if (mode == "uninstall") return report(UninstallService(), "служба удалена");
  if (mode == "version") {
    PrintLine(kVersion);
    return 0;
  }
  // Service mode: run by systemd, or a hint for whoever started it by hand.
  auto by_manager = platform::StartedByServiceManager();
  if (by_manager && *by_manager) return RunService(tunnel);
  PrintLine("запускайте как службу: vexlo-core.exe install, либо vexlo-core.exe console");
  return 2;
}

}  // namespace vexlo::shell
