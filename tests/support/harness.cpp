/*
 * Drives the built programs from tests. run spawns a program, sends its output to files in a
 * temporary folder and waits up to kPatience. Console starts vexlo-core console and waits until
 * its control socket accepts a connection. Client exchanges newline-ended lines over that Unix
 * socket and buffers any bytes past a line. ShellEnv keeps each child's socket, ProgramData and
 * log inside the test's folder.
 */
#include "support/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/platform/env_settings.h"
#include "support/paths.h"

namespace vexlo::test {

namespace {

std::optional<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a closing NUL, which the zeroed addr supplies. Longer paths give
  // nullopt, and ConnectUnix then returns -1.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

int ConnectUnixTo(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::string& path) {
  auto addr = UnixAddress(path);
  return addr ? ConnectUnixTo(*addr) : -1;
}

// One byte with room for one descriptor beside it.
struct FdMessage {
  // The control buffer is aligned for cmsghdr and sized for exactly one int descriptor. The single
  // data byte carries it, since a descriptor cannot travel without at least one byte.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// Connects from a child process that has become user `uid` (and group `uid`), so the server
// sees that user as the peer; the child hands the connection back and ends.
int ConnectUnixAs(const std::string& path, uid_t uid) {
  auto addr = UnixAddress(path);
  int pair[2];
  if (!addr || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(1);
    int fd = ConnectUnixTo(*addr);
    if (fd < 0) ::_exit(2);
    FdMessage m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &m.msg, 0) == 1 ? 0 : 3);
  }
  ::close(pair[1]);
  int fd = -1;
  // A failed fork skips straight to closing and returns -1.
  if (pid > 0) {
    FdMessage m;
    if (::recvmsg(pair[0], &m.msg, MSG_CMSG_CLOEXEC) == 1) {
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
      if (c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    }
    int status;
    // Reaps the child so it does not linger, retrying when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pair[0]);
  return fd;
}


}  // namespace

std::string built(const std::string& program) { return ::vexlo::test::BuildDir() + "/" + program; }

std::string SocketPath(const TempDir& dir) { return dir / "ctl.sock"; }
std::string LogPath(const TempDir& dir) { return dir / "pd/VexloVPN/core.log"; }

std::vector<std::string> ShellEnv(const TempDir& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "ProgramData=" + dir / "pd", "VEXLO_CONTROL_SOCKET=" + SocketPath(dir)};
  // Sanitizer options and TZ pass through from the test's own environment when set.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
    if (auto v = common::platform::EnvSetting(name)) env.push_back(std::string(name) + "=" + *v);
  for (const auto& e : extra) {
    // "NAME=value" replaces the default of the same name; a bare "NAME" removes it.
    auto eq = e.find('=');
    // The name keeps its '=' so PATH= cannot match PATHX=. For example, "TZ=UTC" removes any TZ=
    // entry and adds itself, while bare "VEXLO_INSTALLER_RUNNER" only removes.
    std::string name = eq == std::string::npos ? e + "=" : e.substr(0, eq + 1);
    std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    if (eq != std::string::npos) env.push_back(e);
  }
  return env;
}

std::optional<Exit> WaitExit(Child& child) {
  // -2 from wait means the child outlived kPatience.
  int code = child.wait(kPatience);
  if (code == -2) return std::nullopt;
  return Exit{code, child.out(), child.err()};
}

Exit run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
         const TempDir& dir) {
  static int counter = 0;
  // The counter gives each run its own .out and .err files in the folder.
  std::string prefix = dir / ("run" + std::to_string(++counter));
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c(argv, SpawnOptions{env, true, prefix + ".out", prefix + ".err"});
  auto e = WaitExit(c);
  if (!e) throw std::runtime_error(program + " did not end");
  return *e;
}

Console::Console(const TempDir& dir, const std::vector<std::string>& extra_env,
                 const std::vector<std::string>& launcher)
    : socket_(SocketPath(dir)) {
  // Launcher words, if any, come before the program.
  std::vector<std::string> argv(launcher.begin(), launcher.end());
  argv.push_back(built("vexlo-core"));
  argv.push_back("console");
  child_ = std::make_unique<Child>(argv, SpawnOptions{ShellEnv(dir, extra_env), true, dir / "console.out",
                                                      dir / "console.err"});
  // The wait also ends when the child has exited, so a console that dies early is reported with
  // its standard error at once rather than after the whole wait.
  bool up = WaitUntil([&] {
    if (!child_->running()) return true;
    int fd = ConnectUnix(socket_);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  if (!up || !child_->running())
    throw std::runtime_error("vexlo-core console did not come up: " + child_->err());
}

Client::Client(const std::string& socket_path) : fd_(ConnectUnix(socket_path)) {}

// fd_ is -1 on any failure, and later sends and reads then fail.
Client::Client(const std::string& socket_path, uid_t as_user) : fd_(ConnectUnixAs(socket_path, as_user)) {}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(const std::string& bytes) {
  std::string_view out = bytes;
  while (!out.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE for the test
    // process. Partial sends continue from where they stopped.
    ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the server may drop us; reading tells
    out.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Returns the line without its '\n', and bytes after it wait in buf_ for the next call.
std::optional<std::string> Client::ReadLine(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or error loops back, and the deadline check above then ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of stream or a read error before a full line gives nullopt. Partial bytes stay in buf_.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// True only when nothing is buffered, the socket turns readable within limit, and the read finds
// end of stream or an error. A byte that arrives is consumed and gives false.
bool Client::ClosedWithoutMore(std::chrono::milliseconds limit) {
  if (!buf_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  ssize_t n = ::read(fd_, &c, 1);
  return n <= 0;
}

std::string Client::ask(const std::string& request_line) {
  send(request_line + "\n");
  auto line = ReadLine();
  // A placeholder text instead of nullopt lets tests compare the answer directly.
  return line ? *line : std::string("<no reply>");
}

}  // namespace vexlo::test
