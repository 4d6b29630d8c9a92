// The tunnel's network settings on Linux, made with `ip` (started directly, never through a
// shell). All IPv4 and IPv6 traffic goes into the adapter through half-default routes; the
// engine's own sockets carry a mark, and two policy rules send marked traffic by the main
// table's specific routes and otherwise by a table holding the old default route, so that it
// never loops into the adapter. DNS goes to the adapter's servers through systemd-resolved
// where it runs, otherwise through a replaced /etc/resolv.conf.
//
// Every change is first written to the state file as the command that undoes it (and the
// saved resolv.conf); `restore` runs those and removes the file, in this process or a later
// one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/json/json.h"
#include "platform/command.h"
#include "platform/linux/fd.h"
#include "platform/network_setup.h"

namespace vexlo::platform {

namespace {

constexpr const char* kIp = "/sbin/ip";
constexpr const char* kResolvectl = "/usr/bin/resolvectl";
constexpr const char* kResolvConf = "/etc/resolv.conf";
// The routing table with the old default route, and the rules' priorities.
constexpr const char* kTable = "22104";  // 0x5658
constexpr const char* kRulePrefMain = "5600";
constexpr const char* kRulePrefTable = "5601";
constexpr const char* kRulePrefStop = "5602";
// The adapter's IPv6 address (unique local), so that IPv6 applications pick a source.
constexpr const char* kAdapterAddress6 = "fd56:786c:6f00::2/64";

using Argv = std::vector<std::string>;

std::string ReadWhole(const std::string& path, bool& ok) {
  std::string out;
  ok = false;
  linux_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) return out;  // no state or resolver file of ours is this large
  }
  ok = true;
  return out;
}

// Replaces the content of `path` in place (a bind-mounted resolv.conf cannot be renamed over).
bool overwrite(const std::string& path, const std::string& content) {
  linux_fd::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  return fd && !linux_fd::WriteAll(fd.get(), content);
}

class LinuxNetworkSetup final : public NetworkSetup {
 public:
  LinuxNetworkSetup(std::string state_file, CommandLog log) : state_file_(std::move(state_file)), log_(std::move(log)) {}

  Result<DefaultRoute> CurrentDefaultRoute() override {
    auto r = RunCommand(kIp, {"-4", "route", "show", "default"});
    return ParseIpDefaultRoute(r.output);
  }

  bool AdapterPresent() override { return !RunCommand(kIp, {"link", "show", "dev", kAdapterName}).error; }

  void AddBypass(const std::string& address, const DefaultRoute& gw) override {
    // An IPv6 server keeps the old IPv6 gateway; without one there is nothing to bypass by.
    const bool v6 = address.find(':') != std::string::npos;
    std::optional<DefaultRoute> gw6;
    if (v6) {
      auto found = DefaultRoute6();
      if (!found) return;
      gw6 = *found;
    }
    const DefaultRoute& via = v6 ? *gw6 : gw;
    Argv spec{v6 ? "-6" : "-4", "route", "add", BypassPrefix(address), "via", via.gateway};
    if (!via.if_addr.empty()) {
      spec.push_back("dev");
      spec.push_back(via.if_addr);
    }
    spec.push_back("metric");
    spec.push_back("1");
    Argv undo = spec;
    undo[2] = "del";
    change(spec, undo);
  }

  void RemoveBypass(const std::string& address) override {
    std::lock_guard lock(mu_);
    // The undo entry recorded for this address runs now and leaves the state.
    auto state = load();
    const std::string prefix = BypassPrefix(address);
    for (size_t i = 0; i < state.undo.size(); ++i) {
      const Argv& u = state.undo[i];
      if (u.size() > 3 && u[1] == "route" && u[3] == prefix) {
        ip(u);
        state.undo.erase(state.undo.begin() + static_cast<long>(i));
        save(state);
        return;
      }
    }
  }

  void ConfigureAdapter(const DefaultRoute& gw) override {
    const std::string dev = kAdapterName;
    change({"addr", "add", JoinText({kAdapterAddress, "/24"}), "dev", dev}, {});
    change({"-6", "addr", "add", kAdapterAddress6, "dev", dev, "nodad"}, {});
    // A long queue towards the forwarder: a burst of new connections is not dropped.
    change({"link", "set", "dev", dev, "mtu", std::to_string(kAdapterMtu), "txqueuelen", "4096", "up"}, {});
    // Routes through the adapter go away with it; the undo entries cover a teardown that
    // runs while it still exists.
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
      change({"-4", "route", "add", half, "dev", dev}, {"-4", "route", "del", half, "dev", dev});
    for (const char* half : {"::/1", "8000::/1"})
      change({"-6", "route", "add", half, "dev", dev}, {"-6", "route", "del", half, "dev", dev});
    // Marked traffic (the engine's own) never enters the adapter.
    Argv table_route{"-4", "route", "add", "default", "via", gw.gateway};
    if (!gw.if_addr.empty()) {
      table_route.push_back("dev");
      table_route.push_back(gw.if_addr);
    }
    table_route.push_back("table");
    table_route.push_back(kTable);
    change(table_route, {"-4", "route", "flush", "table", kTable});
    // The old IPv6 default route too, when there is one: marked IPv6 traffic leaves by it.
    auto gw6 = DefaultRoute6();
    if (gw6) {
      Argv route6{"-6", "route", "add", "default", "via", gw6->gateway};
      if (!gw6->if_addr.empty()) {
        route6.push_back("dev");
        route6.push_back(gw6->if_addr);
      }
      route6.push_back("table");
      route6.push_back(kTable);
      change(route6, {"-6", "route", "flush", "table", kTable});
    }
    const std::string mark = std::to_string(kEngineMark);
    for (const char* family : {"-4", "-6"}) {
      Argv main_rule{family, "rule", "add", "fwmark", mark, "lookup", "main", "suppress_prefixlength", "1", "pref",
                     kRulePrefMain};
      Argv table_rule{family, "rule", "add", "fwmark", mark, "lookup", kTable, "pref", kRulePrefTable};
      Argv stop_rule{family, "rule", "add", "fwmark", mark, "unreachable", "pref", kRulePrefStop};
      for (Argv* r : {&main_rule, &table_rule, &stop_rule}) {
        Argv undo = *r;
        undo[2] = "del";
        change(*r, undo);
      }
    }
    SetDns();
  }

  void restore() override {
    std::lock_guard lock(mu_);
    auto state = load();
    for (auto it = state.undo.rbegin(); it != state.undo.rend(); ++it) ip(*it, /*quiet=*/true);
    if (state.has_resolv && !overwrite(kResolvConf, state.resolv) && log_)
      log_(JoinText({"restore ", kResolvConf, ": ", std::strerror(errno)}));
    if (state.resolved) RunCommand(kResolvectl, {"revert", kAdapterName});
    ::unlink(state_file_.c_str());
  }

  void FlushDns() override {
    if (ResolvedRunning()) RunCommand(kResolvectl, {"flush-caches"});
  }

 private:
  static Result<DefaultRoute> DefaultRoute6() {
    return ParseIpDefaultRoute(RunCommand(kIp, {"-6", "route", "show", "default"}).output);
  }

  // The host route of one server address: /32 for IPv4, /128 for IPv6.
  static std::string BypassPrefix(const std::string& address) {
    return JoinText({address, address.find(':') != std::string::npos ? "/128" : "/32"});
  }

  struct State {
    std::vector<Argv> undo;
    bool has_resolv = false;
    std::string resolv;
    bool resolved = false;
  };

  static bool ResolvedRunning() {
    struct stat st;
    return ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0 && ::access(kResolvectl, X_OK) == 0;
  }

  void SetDns() {
    if (ResolvedRunning()) {
      {
        std::lock_guard lock(mu_);
        auto state = load();
        state.resolved = true;
        save(state);
      }
      RunLogged(kResolvectl, {"dns", kAdapterName, kDnsFirst, kDnsSecond});
      RunLogged(kResolvectl, {"domain", kAdapterName, "~."});
      return;
    }
    bool ok = false;
    std::string old = ReadWhole(kResolvConf, ok);
    if (!ok) return;
    {
      std::lock_guard lock(mu_);
      auto state = load();
      if (!state.has_resolv) {  // the first saved copy is the machine's own
        state.has_resolv = true;
        state.resolv = old;
        save(state);
      }
    }
    std::string ours = JoinText({"# written by vexlo-core while the tunnel is on\nnameserver ", kDnsFirst, "\nnameserver ",
                            kDnsSecond, "\n"});
    if (!overwrite(kResolvConf, ours) && log_) log_(JoinText({"write ", kResolvConf, ": ", std::strerror(errno)}));
  }

  // Records `undo` in the state file, then makes the change.
  void change(const Argv& args, const Argv& undo) {
    std::lock_guard lock(mu_);
    if (!undo.empty()) {
      auto state = load();
      state.undo.push_back(undo);
      save(state);
    }
    ip(args);
  }

  void ip(const Argv& args, bool quiet = false) {
    if (quiet) {
      RunCommand(kIp, args);
      return;
    }
    RunLogged(kIp, args);
  }

  void RunLogged(const std::string& program, const Argv& args) {
    auto r = RunCommand(program, args);
    if (!r.error || !log_) return;
    std::string joined;
    for (const auto& a : args) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    std::string out = r.output;
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    log_(JoinText({program, " ", joined, ": ", r.error.String(), ": ", out}));
  }

  State load() const {
    State s;
    bool ok = false;
    std::string text = ReadWhole(state_file_, ok);
    if (!ok) return s;
    auto parsed = common::json::parse(text);
    if (!parsed.value || !parsed.value->IsObject()) return s;
    if (auto* undo = parsed.value->find("undo"); undo && undo->IsArray()) {
      for (const auto& entry : undo->items()) {
        if (!entry.IsArray()) continue;
        Argv a;
        for (const auto& v : entry.items())
          if (v.IsString()) a.push_back(v.text());
        if (!a.empty()) s.undo.push_back(std::move(a));
      }
    }
    if (auto* r = parsed.value->find("resolv"); r && r->IsString()) {
      s.has_resolv = true;
      s.resolv = r->text();
    }
    if (auto* r = parsed.value->find("resolved"); r && r->IsBool()) s.resolved = r->AsBool();
    return s;
  }

  void save(const State& s) const {
    using common::json::Value;
    auto undo = Value::array();
    for (const auto& a : s.undo) {
      auto entry = Value::array();
      for (const auto& x : a) entry.items().push_back(Value::string(x));
      undo.items().push_back(std::move(entry));
    }
    auto root = Value::object();
    root.set("undo", std::move(undo));
    if (s.has_resolv) root.set("resolv", Value::string(s.resolv));
    if (s.resolved) root.set("resolved", Value::boolean(true));
    std::string tmp = JoinText({state_file_, ".new"});
    {
      linux_fd::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd || linux_fd::WriteAll(fd.get(), common::json::to_string(root)) || ::fsync(fd.get()) != 0) {
        if (log_) log_(JoinText({"state ", state_file_, ": ", std::strerror(errno)}));
        return;
      }
    }
    if (::rename(tmp.c_str(), state_file_.c_str()) != 0 && log_) log_(JoinText({"state ", state_file_, ": ", std::strerror(errno)}));
  }

  std::string state_file_;
  CommandLog log_;
  std::mutex mu_;  // the state file
};

}  // namespace

std::unique_ptr<NetworkSetup> MakeNetworkSetup(std::string state_file, CommandLog log) {
  return std::make_unique<LinuxNetworkSetup>(std::move(state_file), std::move(log));
}

}  // namespace vexlo::platform
