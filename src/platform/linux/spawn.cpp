/*
 * Starts child processes with posix_spawn. The child gets stdin from /dev/null, stdout and stderr
 * on a chosen descriptor or /dev/null, an optional descriptor 3, an empty signal mask, default
 * signal actions and every other descriptor closed. Descriptors that collide with 0 to 3 are first
 * copied higher, so the dup2 actions cannot overwrite each other. WaitStatusError turns a waitpid
 * status into error text.
 */
#include "platform/linux/spawn.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "platform/linux/fd.h"

// This is the current environment, which is passed unchanged to the child.
extern char** environ;

namespace vexlo::platform::linux_spawn {

using linux_fd::ErrnoError;
using linux_fd::UniqueFd;

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// `fd` when it is clear of the child's target numbers (0 to 3), else a copy above them.
int ClearOfTargets(int fd, UniqueFd& holder) {
  // A negative value means unset and is passed through.
  if (fd < 0 || fd > 3) return fd;
  // fcntl takes the lowest free number at or above 10 and returns -1 on failure, which the caller
  // checks for.
  holder.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
  return holder.get();
}

}  // namespace

Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& opt) {
  UniqueFd out_copy, pass_copy;
  int out = ClearOfTargets(opt.output_fd, out_copy);
  int pass = ClearOfTargets(opt.pass_fd, pass_copy);
  // A descriptor that was requested but could not be copied shows up here as negative while its
  // option was non-negative.
  if ((opt.output_fd >= 0 && out < 0) || (opt.pass_fd >= 0 && pass < 0)) return ErrnoError("dup", errno);

  SpawnSetup s;
  // Together these flags start the child with no blocked signals and every signal at its default
  // action, whatever this process blocks or ignores.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opt.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);

  auto* fa = &s.actions;
  posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(fa, out, 1);
    posix_spawn_file_actions_adddup2(fa, out, 2);
  } else {
    posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(fa, 1, 2);
  }
  if (pass >= 0) posix_spawn_file_actions_adddup2(fa, pass, 3);
  // In the child, every descriptor from 3 upward is closed, or from 4 upward when descriptor 3 was
  // handed over.
  posix_spawn_file_actions_addclosefrom_np(fa, pass >= 0 ? 4 : 3);
  if (opt.chdir_root) posix_spawn_file_actions_addchdir_np(fa, "/");

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), fa, &s.attr, args.data(), environ);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return ErrnoError("start " + path, rc);
  return pid;
}

Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* d = sigdescr_np(WTERMSIG(status));
    std::string name = d ? d : "signal " + std::to_string(WTERMSIG(status));
    // For signal 9, sigdescr_np gives "Killed", which becomes "signal: killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::New(std::move(text));
  }
  // Stopped or continued statuses end up here.
  return Error::New("unknown wait status " + std::to_string(status));
}

}  // namespace vexlo::platform::linux_spawn
