#pragma once
// The systemd service of vexlo-core: registration (`install`, `uninstall`) and the service
// mode run by systemd (`run` with INVOCATION_ID set).
#include <memory>
#include <string>

#include "common/errors/error.h"

namespace vexlo::shell {

class Tunnel;

inline constexpr const char* kServiceDescription = "Туннель Vexlo VPN: работает в фоне, приложение управляет им.";

// The unit file for the executable at `exe`.
std::string UnitFileText(const std::string& exe);
// The unit file's path: VEXLO_SYSTEMD_UNIT_DIR (for tests) or /etc/systemd/system, then
// "VexloVPN.service".
std::string UnitFilePath();

// Writes the unit, reloads systemd and enables and starts the service. An existing unit is
// success with nothing changed.
Error InstallService(const std::string& exe);
// Stops the service, waits half a second, disables it and removes the unit. No unit: success.
Error UninstallService();

// Serves the control channel until SIGTERM or SIGINT, reporting readiness and stopping to
// systemd; then disconnects the tunnel, closes the listener, waits 200 ms. Returns the exit
// status (0).
int RunService(std::shared_ptr<Tunnel> tunnel);

// Sends `state` (for example "READY=1") to systemd's NOTIFY_SOCKET, when set.
void SdNotify(const std::string& state);

}  // namespace vexlo::shell
