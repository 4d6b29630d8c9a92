/*
 * Starts real programs as child processes with posix_spawnp and collects their results. run
 * captures the interleaved stdout and stderr of a short-lived program through a pipe and kills it
 * at a deadline. Child keeps a long-lived program in its own process group and sends its output to
 * files. On stop or destruction it signals the program, escalates to SIGKILL and kills the rest of
 * the group. Both share spawn, which takes stdin from /dev/null and clears the signal mask, and
 * decode, which turns a wait status into an exit code or 128 + signal. FreePort and MakeTempDir
 * keep process-wide state under a mutex.
 */
#include "support/subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace vexlo::test {

namespace {

// The pointers borrow from v, so v must outlive the returned vector; the trailing nullptr ends the
// array as argv and envp require.
std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Keeps each inherited K=V entry whose key no entry of extra names, then appends extra, so extra
// wins. Example: environ holds PATH=/bin and HOME=/root, extra holds HOME=/x; the result is
// PATH=/bin, HOME=/x.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (auto& x : extra)
      if (x.substr(0, x.find('=')) == key) overridden = true;
    if (!overridden) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// `own_group`: the child leads a new process group, so that whatever it starts can be ended
// with it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int out_fd,
            int err_fd = -1, bool replace_env = false, bool own_group = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // stdin always comes from /dev/null, so a child never reads the test's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // stderr follows stdout unless a separate err_fd is given; with out_fd < 0 both streams stay
    // inherited, even when err_fd is set.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd >= 0 ? err_fd : out_fd, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask means signals the test process blocks are not blocked in the child, so the
  // signal from Child::stop reaches it.
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (own_group) {
    // A group id of 0 makes the child's own pid its group id, which the Child constructor relies
    // on when it copies pid_ into pgid_.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  auto env = replace_env ? extra_env : MergedEnv(extra_env);
  auto a = cstrings(argv);
  auto e = cstrings(env);
  pid_t pid = -1;
  // Any spawn failure is reported as pid -1; the attribute objects are destroyed on both paths.
  if (posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Example: exit(3) gives 3; death by SIGKILL (9) gives 137.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// An empty path means no file, and -1 tells spawn to leave the stream alone; O_TRUNC starts each
// log empty.
int OpenOutput(const std::string& path) {
  if (path.empty()) return -1;
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::chrono::seconds timeout) {
  RunResult r;
  int p[2];
  // The write end reaches this child only through spawn's dup2 onto 1 and 2, which clears CLOEXEC
  // there. If no pipe can be made, exit_code stays -1.
  if (pipe2(p, O_CLOEXEC) != 0) return r;
  pid_t pid = spawn(argv, env, p[1]);
  // The parent drops its write end at once, so read sees end-of-file when the child and everything
  // holding the pipe have exited.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    r.out = "cannot start " + argv[0];
    return r;
  }
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    // Milliseconds left until the deadline; at zero or below the child is killed and reading
    // stops.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{p[0], POLLIN, 0};
    // Waiting at most one second per poll rechecks the deadline even while the child is silent; a
    // time-out or a failed poll just loops.
    if (poll(&pfd, 1, static_cast<int>(std::min<long>(left, 1000))) <= 0) continue;
    ssize_t n = read(p[0], buf, sizeof buf);
    // 0 means every writer has closed the pipe; a read error also ends the loop.
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  int status = 0;
  // The blocking wait also reaps a child killed at the deadline, giving it code 137.
  waitpid(pid, &status, 0);
  r.exit_code = decode(status);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log_path)
    : Child(argv, SpawnOptions{env, false, log_path, ""}) {}

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& o) : out_path_(o.out_path), err_path_(o.err_path) {
  int out = OpenOutput(o.out_path), err = OpenOutput(o.err_path);
  pid_ = spawn(argv, o.env, out, err, o.replace_env, true);
  // The group id equals the pid because spawn was asked for a new group; when spawn fails both are
  // -1.
  pgid_ = pid_;
  if (out >= 0) close(out);
  if (err >= 0) close(err);
}

// Reads the whole file on each call, so the text includes everything written so far.
std::string Child::out() const { return out_path_.empty() ? std::string() : ReadFile(out_path_); }
std::string Child::err() const { return err_path_.empty() ? std::string() : ReadFile(err_path_); }

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), pgid_(o.pgid_), status_(o.status_), out_path_(std::move(o.out_path_)), err_path_(std::move(o.err_path_)) {
  // The moved-from object gets -1 ids, so its destructor signals nothing.
  o.pid_ = -1;
  o.pgid_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Any child this object already holds is stopped before it takes over the other one.
    stop();
    pid_ = o.pid_;
    pgid_ = o.pgid_;
    status_ = o.status_;
    out_path_ = std::move(o.out_path_);
    err_path_ = std::move(o.err_path_);
    o.pid_ = -1;
    o.pgid_ = -1;
  }
  return *this;
}

Child::~Child() { stop(); }

bool Child::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // WNOHANG checks without blocking. Once the child is reaped, its status is stored and pid_
  // becomes -1, so later calls return false without waiting again.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = decode(status);
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds timeout) {
  // Polls running() every 20 ms through WaitUntil; status_ holds the decoded code only after the
  // child has been reaped.
  if (!WaitUntil([&] { return !running(); }, timeout)) return -2;
  return status_;
}

int Child::stop(int sig) {
  if (running()) {
    kill(pid_, sig);
    // After the 5 second grace the child gets SIGKILL and a blocking wait, so stop never returns
    // with it unreaped.
    if (wait(std::chrono::seconds(5)) == -2) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = decode(status);
      pid_ = -1;
    }
  }
  // What it left running in its group (the rest of a shell pipeline, say) ends with it.
  if (pgid_ > 0) kill(-pgid_, SIGKILL);
  // Clearing pgid_ means a second stop, such as the destructor after an explicit stop, sends
  // nothing; status_ keeps the last code, or -1 if the child never started.
  pgid_ = -1;
  return status_;
}

bool TcpPortOpen(const std::string& host, int port) {
  int fd = socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok;
  if (host.find(':') != std::string::npos) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    // A blocking connect: true only when something accepts on that address and port.
    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  close(fd);
  return ok;
}

namespace {
// Binds to INADDR_ANY, so success means no socket of this type holds the port on any address.
bool CanBind(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Ports handed to peers (dnsmasq binds TCP and UDP on the port it is given) come from below the
// kernel's ephemeral range, so an outgoing connection of a parallel test never holds one, and are
// free on every address for both protocols.
int FreePort() {
  // These statics are shared by FreeTcpPort and FreeUdpPort, and the mutex serializes callers on
  // several threads.
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  static std::set<int> handed_out;  // two calls never give one port to two servers
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(10000, 32000);
  for (;;) {
    int port = pick(rng);
    // A port is taken only if it was never handed out and both a TCP and a UDP bind succeed;
    // otherwise another random port is tried.
    if (!handed_out.contains(port) && CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port)) {
      handed_out.insert(port);
      return port;
    }
  }
}
}  // namespace

// Both names draw from one pool, so a port from either suits both protocols.
int FreeTcpPort() { return FreePort(); }
int FreeUdpPort() { return FreePort(); }

namespace {
// Every folder made by MakeTempDir in this process, removed with its contents when the
// process ends (not by a forked child ending).
struct TempDirs {
  std::mutex mu;
  std::vector<std::string> paths;
  // Recorded when the static is built; a forked child inherits the list, but its destructor
  // returns early because its pid differs.
  pid_t owner = getpid();
  ~TempDirs() {
    if (getpid() != owner) return;
    for (const auto& p : paths) {
      std::error_code ec;
      // The error_code overload keeps cleanup at exit from throwing out of a destructor.
      std::filesystem::remove_all(p, ec);
    }
  }
};
// A function-local static, built on the first MakeTempDir and destroyed at normal process exit.
TempDirs& RegisteredTempDirs() {
  static TempDirs t;
  return t;
}
}  // namespace

std::string MakeTempDir() {
  std::string t = "/tmp/vexlo-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so t holds the created path; failure aborts the test
  // program.
  if (!mkdtemp(t.data())) {
    perror("mkdtemp");
    std::abort();
  }
  auto& dirs = RegisteredTempDirs();
  std::lock_guard lock(dirs.mu);
  dirs.paths.push_back(t);
  return t;
}

bool HaveProgram(const std::string& name) {
  // The name goes into the shell command unquoted, so it must be a plain program name.
  return run({"sh", "-c", "command -v " + name + " >/dev/null"}).exit_code == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat counts a dangling symbolic link as existing.
  return lstat(path.c_str(), &st) == 0;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removes the folder now; it is still in MakeTempDir's list, and remove_all at exit finds
  // nothing there.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vexlo::test
