#pragma once
// The control channel's `update`: test the downloaded installer and start it.
#include <cstdint>
#include <string>

#include "shell/request.h"

namespace vexlo::platform {
class InstallerFile;
}

namespace vexlo::shell {

// The installer's arguments, in this order.
inline constexpr const char* kInstallerArgs[] = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                 "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS"};

// Tests the installer at `path` (name ending in ".exe" in any case, a regular file and no
// link, a Windows program image of 1,000,000 bytes to 256 MiB, a valid signature) and starts
// it with kInstallerArgs. `uid` is the requesting local user, for the log. One update runs at
// a time; another meanwhile is answered "busy".
Response update(const std::string& path, uint32_t uid);

// True when the file is at least 1,000,000 bytes long and starts with "MZ".
bool IsPe(const platform::InstallerFile& file);

}  // namespace vexlo::shell
