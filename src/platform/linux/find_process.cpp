// Linux: the socket's inode from /proc/net/{tcp,tcp6,udp,udp6}, then the process holding a
// descriptor of that inode from /proc/<pid>/fd, then its executable from /proc/<pid>/exe.
#include "platform/find_process.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

namespace vexlo::platform {

namespace {

constexpr std::string_view kPackage = "platform";
constexpr size_t kMaxTableLines = 1 << 20;

// True when `ip` is the address of one of this machine's interfaces (or a loopback address).
bool IsLocal(const common::net::Address& ip) {
  auto b = ip.IP();
  if (ip.IsIPv4() && b[0] == 127) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && ip.IsIPv4()) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      found = std::memcmp(&a->sin_addr, b.data(), 4) == 0;
    } else if (i->ifa_addr->sa_family == AF_INET6 && ip.IsIPv6()) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      found = std::memcmp(&a->sin6_addr, b.data(), 16) == 0;
    }
  }
  freeifaddrs(list);
  return found;
}

// The kernel's text of an address in /proc/net tables: 32-bit words in host order, in hex.
std::string TableText(const common::net::Address& ip) {
  auto b = ip.IP();
  std::string out;
  char buf[9];
  for (size_t w = 0; w < b.size(); w += 4) {
    uint32_t word;
    std::memcpy(&word, b.data() + w, 4);
    std::snprintf(buf, sizeof buf, "%08X", word);
    out += buf;
  }
  return out;
}

// The inode of the socket bound to `addr`:`port` in one table ("" for none). For UDP a
// socket bound to the unspecified address counts too.
std::string FindInode(const std::string& table, const std::string& addr, common::net::Port port, bool udp,
                       size_t addr_len) {
  std::ifstream in(table);
  std::string line;
  char port_hex[5];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  const std::string any(addr_len, '0');
  std::getline(in, line);  // header
  for (size_t n = 0; n < kMaxTableLines && std::getline(in, line); ++n) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*s %63s %63s %x %*s %*s %*s %*s %*s %lu", local, remote, &state, &inode) != 4)
      continue;
    std::string_view l(local);
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || l.substr(colon + 1) != port_hex) continue;
    std::string_view a = l.substr(0, colon);
    if (!udp && state != 1) continue;  // TCP: established only
    if (a == addr || (udp && a == any)) return std::to_string(inode);
  }
  return {};
}

Result<pid_t> OwnerOfInode(const std::string& inode) {
  const std::string want = "socket:[" + inode + "]";
  DIR* proc = opendir("/proc");
  if (!proc) return Error::New(kPackage, "cannot read /proc");
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
        found = static_cast<pid_t>(std::atoi(e->d_name));
        break;
      }
    }
    closedir(fds);
    if (found > 0) break;
  }
  closedir(proc);
  if (found <= 0) return Error::New(kPackage, "not found");
  return found;
}

Result<std::string> ExeOf(const std::string& pid) {
  char buf[4096];
  ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
    return Error::New(kPackage, "cannot read the executable of process " + pid);
  std::string path(buf, static_cast<size_t>(n));
  // The kernel marks an executable that was replaced or removed since it started.
  if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
  return path;
}

}  // namespace

Result<ProcessInfo> FindProcess(common::net::Network network, const common::net::Address& ip, common::net::Port port) {
  if (network != common::net::Network::TCP && network != common::net::Network::UDP)
    return Error::New(kPackage, "unsupported network for process lookup");
  if (!ip.IsIP()) return Error::New(kPackage, "unsupported address for process lookup");
  if (!IsLocal(ip)) return Error::New(kPackage, std::string(kNotLocalMessage));
  bool udp = network == common::net::Network::UDP;
  std::string table = std::string("/proc/net/") + (udp ? "udp" : "tcp") + (ip.IsIPv6() ? "6" : "");
  std::string inode = FindInode(table, TableText(ip), port, udp, ip.IsIPv6() ? 32 : 8);
  // A dual-stack socket shows an IPv4 peer in the IPv6 table as a mapped address.
  if (inode.empty() && ip.IsIPv4()) {
    std::string text = "0000000000000000FFFF0000" + TableText(ip);
    inode = FindInode(table + "6", text, port, udp, 32);
  }
  if (inode.empty()) return Error::New(kPackage, "not found");
  auto pid = OwnerOfInode(inode);
  if (!pid) return pid.error();
  auto path = ExeOf(std::to_string(*pid));
  if (!path) return path.error();
  ProcessInfo info;
  info.pid = *pid;
  info.path = *path;
  info.name = info.path.substr(info.path.rfind('/') + 1);
  return info;
}

Result<std::string> SelfExecutablePath() { return ExeOf("self"); }

}  // namespace vexlo::platform
