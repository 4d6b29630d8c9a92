#pragma once
// The control channel's `update`: test the downloaded installer and start it.
#include <string>

#include "shell/request.h"

namespace vexlo::platform {
class InstallerFile;
}

namespace vexlo::shell {

// The installer's arguments, in this order.
inline constexpr const char* kInstallerArgs[] = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                 "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS"};

// Tests the installer at `path` (name ending in ".exe" in any case, a Windows program image
// of at least 1,000,000 bytes, a valid signature) and starts it with kInstallerArgs.
Response update(const std::string& path);

// True when the file is at least 1,000,000 bytes long and starts with "MZ".
bool is_pe(const platform::InstallerFile& file);

}  // namespace vexlo::shell
