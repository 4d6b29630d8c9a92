#pragma once
// The process entry of vexlo-core: run modes and exit statuses.
//
//   console       serve the control channel in the foreground (exit 1 when it cannot listen)
//   install       register the service             (0, or 1 with "ошибка: ...")
//   uninstall     remove the service               (0, or 1 with "ошибка: ...")
//   version       print the version                (0)
//   anything else the service mode: outside the service manager print the hint and exit 2
namespace vexlo::shell {

int RunEntry(int argc, char** argv);

}  // namespace vexlo::shell
