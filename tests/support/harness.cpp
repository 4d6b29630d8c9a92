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
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/platform/env_settings.h"

namespace vexlo::test {

namespace {

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::string built(const std::string& program) { return std::string(VEXLO_BUILD_DIR) + "/" + program; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vexlo-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string socket_path(const TempDir& dir) { return dir / "ctl.sock"; }
std::string log_path(const TempDir& dir) { return dir / "pd/VexloVPN/core.log"; }

std::vector<std::string> shell_env(const TempDir& dir, const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "ProgramData=" + dir / "pd", "VEXLO_CONTROL_SOCKET=" + socket_path(dir)};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
    if (auto v = platform::env_setting(name)) env.push_back(std::string(name) + "=" + *v);
  for (const auto& e : extra) {
    // "NAME=value" replaces the default of the same name; a bare "NAME" removes it.
    auto eq = e.find('=');
    std::string name = eq == std::string::npos ? e + "=" : e.substr(0, eq + 1);
    std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    if (eq != std::string::npos) env.push_back(e);
  }
  return env;
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& output_prefix)
    : out_path_(output_prefix + ".out"), err_path_(output_prefix + ".err") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

bool Child::running() {
  if (status_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = st;
  return !status_;
}

std::optional<Exit> Child::wait() {
  if (!wait_until([&] { return !running(); })) return std::nullopt;
  return Exit{decode_status(*status_), out(), err()};
}

Exit run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
         const TempDir& dir) {
  static int counter = 0;
  Child c(program, args, env, dir / ("run" + std::to_string(++counter)));
  auto e = c.wait();
  if (!e) throw std::runtime_error(program + " did not end");
  return *e;
}

Console::Console(const TempDir& dir, const std::vector<std::string>& extra_env,
                 const std::vector<std::string>& launcher)
    : socket_(socket_path(dir)) {
  std::vector<std::string> args(launcher.begin() + (launcher.empty() ? 0 : 1), launcher.end());
  args.push_back(built("vexlo-core"));
  args.push_back("console");
  std::string program = launcher.empty() ? args.front() : launcher.front();
  if (launcher.empty()) args.erase(args.begin());
  child_ = std::make_unique<Child>(program, args, shell_env(dir, extra_env), dir / "console");
  bool up = wait_until([&] {
    if (!child_->running()) return true;
    int fd = connect_unix(socket_);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
  if (!up || !child_->running())
    throw std::runtime_error("vexlo-core console did not come up: " + child_->err());
}

Client::Client(const std::string& socket_path) : fd_(connect_unix(socket_path)) {}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(const std::string& bytes) {
  std::string_view out = bytes;
  while (!out.empty()) {
    ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // the server may drop us; reading tells
    out.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> Client::read_line(std::chrono::milliseconds limit) {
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
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

bool Client::closed_without_more(std::chrono::milliseconds limit) {
  if (!buf_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  ssize_t n = ::read(fd_, &c, 1);
  return n <= 0;
}

std::string Client::ask(const std::string& request_line) {
  send(request_line + "\n");
  auto line = read_line();
  return line ? *line : std::string("<no reply>");
}

}  // namespace vexlo::test
