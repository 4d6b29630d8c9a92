#pragma once
// Test support: running real programs (peers such as dnsmasq or nginx, and our own binaries)
// as child processes.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vexlo::test {

struct RunResult {
  int exit_code = -1;  // exit status, 128 + signal when killed, -1 when not started
  std::string out;     // standard output and standard error, interleaved
};

// How a background child is started: `env` is added to this process's environment, or used
// alone with `replace_env`; standard output and error go to the named files (both to
// `out_path` when `err_path` is empty; nowhere when both are empty).
struct SpawnOptions {
  std::vector<std::string> env;
  bool replace_env = false;
  std::string out_path;
  std::string err_path;
};

// Runs argv[0] (searched on PATH) to completion with extra environment entries "K=V".
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              std::chrono::seconds timeout = std::chrono::seconds(120));

// A background child process in a process group of its own, killed (SIGTERM, then SIGKILL)
// with whatever else still runs in that group when the object goes away.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, const std::string& log_path = "");
  Child(const std::vector<std::string>& argv, const SpawnOptions& options);
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  bool running();
  // Stops the child and returns its exit status (128 + signal when a signal ended it).
  int stop(int sig = 15);
  // Waits for the child to exit by itself; -2 on time-out.
  int wait(std::chrono::milliseconds timeout);
  // What it wrote to its output files so far.
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  pid_t pgid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

// Polls `cond` every 20 ms until it holds or `timeout` passes.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(20));

bool TcpPortOpen(const std::string& host, int port);
// A port, free a moment ago for TCP and UDP on every address, below the ephemeral range.
int FreeTcpPort();
int FreeUdpPort();
// A new folder under /tmp, removed with everything in it when this test program ends.
std::string MakeTempDir();
// A temporary folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir() : path_(MakeTempDir()) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
bool HaveProgram(const std::string& name);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
bool exists(const std::string& path);  // without following a final link

}  // namespace vexlo::test

#include <thread>

template <class F>
bool vexlo::test::WaitUntil(F cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}
