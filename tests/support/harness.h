#pragma once
// Test harness: runs the built programs as subprocesses in a private temporary folder and
// talks to them over the control channel's Unix socket.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/subprocess.h"

namespace vexlo::test {

using namespace std::chrono_literals;

// Generous bound for anything a loaded machine might be slow at.
inline constexpr auto kPatience = 60s;

std::string built(const std::string& program);  // path of a program in the build folder

// Environment for a vexlo-core under test: PATH and the sanitizer options of this process,
// ProgramData and VEXLO_CONTROL_SOCKET inside `dir`; `extra` sets ("NAME=value") or removes
// ("NAME") variables.
std::vector<std::string> ShellEnv(const TempDir& dir, const std::vector<std::string>& extra = {});
std::string SocketPath(const TempDir& dir);
std::string LogPath(const TempDir& dir);

struct Exit {
  int code = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Waits (up to kPatience) for a child started with separate output files to end.
std::optional<Exit> WaitExit(Child& child);

// Runs a program to its end with exactly the environment `env`, its output kept in `dir`.
Exit run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
         const TempDir& dir);

// `vexlo-core console` serving the socket of `dir`; the constructor waits until it accepts.
// `launcher` (a program and its arguments, e.g. prlimit) runs it when given.
class Console {
 public:
  explicit Console(const TempDir& dir, const std::vector<std::string>& extra_env = {},
                   const std::vector<std::string>& launcher = {});
  Child& child() { return *child_; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  std::unique_ptr<Child> child_;
};

// A control-channel client.
class Client {
 public:
  explicit Client(const std::string& socket_path);
  // Connected as the local user `as_user` (the socket's folder must let that user through).
  Client(const std::string& socket_path, uid_t as_user);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  void ShutdownWrite();
  // The next line without its line feed, or nothing when the connection ends first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kPatience);
  // True when the server closes the connection without sending anything more.
  bool ClosedWithoutMore(std::chrono::milliseconds limit = kPatience);
  // One request line, one reply line.
  std::string ask(const std::string& request_line);

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace vexlo::test
