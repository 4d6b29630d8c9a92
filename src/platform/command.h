#pragma once
// Running a system command: an absolute program path and a list of arguments, never a shell.
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace vexlo::platform {

struct CommandResult {
  // Standard output and standard error together, in the order written.
  std::string output;
  // Empty when the program ran and exited with 0. Otherwise why not: the start failure, or
  // "exit status N", or "signal: NAME" (for example "signal: killed").
  Error error;
};

// Starts `program` (an absolute path) with `args`, waits for it and collects its output.
// Standard input is empty; the program inherits no other open files of this process.
CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args);

}  // namespace vexlo::platform
