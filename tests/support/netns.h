#pragma once
// Test support: a network namespace made by the test, with its loopback up, optional
// resolv.conf and hosts files (bind-mounted by `ip netns exec`), removed when the object goes
// away. Needs root.
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace vexlo::test {

class NetNs {
 public:
  // `tag` makes the name unique per test; the process id is appended.
  explicit NetNs(const std::string& tag);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Writes /etc/netns/NAME/resolv.conf and hosts.
  void SetResolver(const std::string& resolv_conf, const std::string& hosts = "127.0.0.1 localhost\n::1 localhost\n");
  // argv prefixed with "ip netns exec NAME".
  std::vector<std::string> exec(const std::vector<std::string>& argv) const;
  // Runs a shell command inside the namespace.
  RunResult sh(const std::string& command) const;

  // Runs this test program again inside the namespace with VXT_INSIDE=1 in its environment and
  // the given GoogleTest filter; the result of that run.
  RunResult RunSelf(const std::string& gtest_filter) const;
  // True in such an inner run: tests meant only for it check this and skip otherwise.
  static bool inside();

  static bool available();  // root and the ip command

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace vexlo::test
