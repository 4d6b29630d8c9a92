#pragma once
// Test support: running real programs (peers such as dnsmasq or nginx, and our own binaries)
// as child processes.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vexlo::test {

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or not started
  std::string out;     // standard output and standard error, interleaved
};

// Runs argv[0] (searched on PATH) to completion with extra environment entries "K=V".
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              std::chrono::seconds timeout = std::chrono::seconds(120));

// A background child process, killed (SIGTERM, then SIGKILL) when the object goes away.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, const std::string& log_path = "");
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();
  pid_t pid() const { return pid_; }
  bool running();
  // Stops the child and returns its exit status (-1 when it died from a signal).
  int stop(int sig = 15);
  // Waits for the child to exit by itself; -2 on time-out.
  int wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Polls `cond` every 20 ms until it holds or `timeout` passes.
template <class F>
bool wait_until(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(20));

bool tcp_port_open(const std::string& host, int port);
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
int free_udp_port();
std::string make_temp_dir();
bool have_program(const std::string& name);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace vexlo::test

#include <thread>

template <class F>
bool vexlo::test::wait_until(F cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}
