#include "shell/entry.h"

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/paths.h"
#include "platform/service_manager.h"
#include "shell/constants.h"
#include "shell/control_server.h"
#include "shell/process_log.h"
#include "shell/stop_signal.h"
#include "shell/tunnel.h"

namespace vexlo::shell {

namespace {

void print_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Service registration arrives together with the service mode.
Error install_service(const std::string& exe) {
  (void)exe;
  return Error::New("регистрация службы пока недоступна в этой версии");
}

Error uninstall_service() { return Error::New("удаление службы пока недоступно в этой версии"); }

int report(const Error& err, const char* success) {
  if (err) {
    print_line("ошибка: " + err.String());
    return 1;
  }
  print_line(success);
  return 0;
}

}  // namespace

int run_entry(int argc, char** argv) {
  // A client that goes away mid-reply must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  setup_log();
  std::string exe = platform::executable_path();
  std::string mode = argc > 1 ? argv[1] : "run";
  auto tunnel = std::make_shared<Tunnel>();

  if (mode == "console") {
    log_line(std::string("vexlo-core ") + kVersion + ": консольный режим, канал " + platform::control_channel_path());
    StopSignal never;  // nothing raises it: the console runs until it is ended from outside
    if (Error err = serve_pipe(tunnel, never)) fatal(err.String());
    return 0;
  }
  if (mode == "install") return report(install_service(exe), "служба установлена");
  if (mode == "uninstall") return report(uninstall_service(), "служба удалена");
  if (mode == "version") {
    print_line(kVersion);
    return 0;
  }
  // Service mode. Until it is built, a start by the service manager is treated like one from
  // outside it.
  auto by_manager = platform::started_by_service_manager();
  (void)by_manager;
  print_line("запускайте как службу: vexlo-core.exe install, либо vexlo-core.exe console");
  return 2;
}

}  // namespace vexlo::shell
