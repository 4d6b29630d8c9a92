#pragma once
// Starting programs with posix_spawn: no shell, an explicit argument list, default signal
// handling, and no open file of ours leaking into the child.
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/result.h"

namespace vexlo::platform::linux_spawn {

struct SpawnOptions {
  int output_fd = -1;        // the child's standard output and error; -1: /dev/null
  int pass_fd = -1;          // handed to the child as its descriptor 3; -1: none
  bool new_session = false;  // detach from our session and controlling terminal
  bool chdir_root = false;   // start in "/"
};

// Starts `path` with `argv` (argv[0] included) and this process's environment.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& opt);

// How a program ended, from a waitpid status: empty for exit status 0, else
// "exit status N" or "signal: NAME".
Error WaitStatusError(int status);

}  // namespace vexlo::platform::linux_spawn
