#include "support/netns.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vexlo::test {

bool NetNs::available() { return geteuid() == 0 && HaveProgram("ip"); }

NetNs::NetNs(const std::string& tag) : name_("vxt-" + tag + "-" + std::to_string(getpid())) {
  if (!available()) return;
  run({"ip", "netns", "del", name_});
  ok_ = run({"ip", "netns", "add", name_}).exit_code == 0 &&
        run({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"}).exit_code == 0;
}

NetNs::~NetNs() {
  if (!ok_) return;
  // Ends whatever still runs inside, then the namespace and its files.
  run({"sh", "-c", "ip netns pids " + name_ + " | xargs -r kill -9"});
  run({"ip", "netns", "del", name_});
  run({"rm", "-rf", "/etc/netns/" + name_});
}

void NetNs::SetResolver(const std::string& resolv_conf, const std::string& hosts) {
  std::string dir = "/etc/netns/" + name_;
  mkdir("/etc/netns", 0755);
  mkdir(dir.c_str(), 0755);
  WriteFile(dir + "/resolv.conf", resolv_conf);
  WriteFile(dir + "/hosts", hosts);
}

std::vector<std::string> NetNs::exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

RunResult NetNs::RunSelf(const std::string& gtest_filter) const {
  return run(exec({"env", "VXT_INSIDE=1", "/proc/" + std::to_string(getpid()) + "/exe", "--gtest_filter=" + gtest_filter}));
}

bool NetNs::inside() { return getenv("VXT_INSIDE") != nullptr; }

RunResult NetNs::sh(const std::string& command) const { return run(exec({"sh", "-c", command})); }

}  // namespace vexlo::test
