/*
 * Runs a program given by absolute path, collects what it writes into one pipe and reports how it
 * ended. The pipe is close-on-exec and its write end goes to the spawn helper as the output
 * descriptor. The parent then closes its own copy so that reading ends once every writer has
 * closed the pipe. The child is reaped only after reading ends.
 */
#include "platform/command.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/fd.h"
#include "platform/linux/spawn.h"

namespace vexlo::platform {

using linux_fd::ErrnoError;
using linux_fd::UniqueFd;

namespace {
// Output beyond this is read and dropped so that the program never blocks on a full pipe.
constexpr size_t kMaxOutput = 16 << 20;
}  // namespace

CommandResult RunCommand(const std::string& program, const std::vector<std::string>& args) {
  CommandResult r;
  // An empty or relative path is refused before any pipe or process is created.
  if (program.empty() || program[0] != '/') {
    r.error = Error::New("start " + program + ": program path is not absolute");
    return r;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.error = ErrnoError("pipe", errno);
    return r;
  }
  UniqueFd rd(p[0]), wr(p[1]);

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  linux_spawn::SpawnOptions opt;
  opt.output_fd = wr.get();
  auto pid = linux_spawn::spawn(program, argv, opt);
  // If the parent kept this write end open, the read loop below would never see end-of-file.
  wr.reset();
  if (!pid) {
    r.error = pid.error();
    return r;
  }

  char buf[8192];
  for (;;) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // room falls to zero at 16 MiB. For example, with 16 MiB minus 100 bytes stored, an 8192-byte
    // read keeps 100 bytes and drops the rest, while reading goes on to end-of-file.
    size_t room = kMaxOutput - std::min(kMaxOutput, r.output.size());
    r.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  int status = 0;
  // If waitpid fails for any reason other than EINTR, the output gathered so far is returned along
  // with the wait error.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.error = ErrnoError("wait", errno);
      return r;
    }
  }
  r.error = linux_spawn::WaitStatusError(status);
  return r;
}

}  // namespace vexlo::platform
