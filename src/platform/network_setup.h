#pragma once
// The machine's network settings as the tunnel changes them: the default route, host routes
// that keep the VPN server on the old gateway, the adapter's address, routes and DNS, and the
// way back. What is changed is written to a state file before it is changed, so that a later
// process can undo what a killed one left behind.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexlo::platform {

// The tunnel's fixed addresses and names.
inline constexpr const char* kAdapterName = "VexloVPN";
inline constexpr const char* kAdapterAddress = "198.18.0.2";
inline constexpr const char* kAdapterMask = "255.255.255.0";
inline constexpr const char* kAdapterGateway = "198.18.0.1";
inline constexpr int kAdapterMtu = 8500;
inline constexpr const char* kDnsFirst = "1.1.1.1";
inline constexpr const char* kDnsSecond = "8.8.8.8";
// Sockets of the engine's own traffic carry this mark; marked traffic never enters the adapter.
inline constexpr int kEngineMark = 0x5658;

struct DefaultRoute {
  std::string gateway;
  std::string if_addr;  // the interface's address (Windows) or name (Linux)
  int metric = 0;
};

// Texts joined by appending (g++ 12 warns falsely on chains of string operator+ when optimising).
std::string JoinText(std::initializer_list<std::string_view> parts);

// The text "маршрут по умолчанию не найден".
Error NoDefaultRoute();

// A Windows "route print -4 0.0.0.0" table: the default route with the lowest metric (the
// first on a tie), skipping the tunnel's own and on-link routes.
Result<DefaultRoute> ParseDefaultRoute(std::string_view route_table);
// The same for Linux "ip -4 route show default" output: routes through the adapter's gateway
// or the adapter, and routes without a gateway, are skipped; a missing metric is 0.
Result<DefaultRoute> ParseIpDefaultRoute(std::string_view ip_route_output);

// The Windows command lines of the tunnel (program name first).
namespace windows_commands {
using Argv = std::vector<std::string>;
Argv RoutePrint();
Argv RouteAddBypass(const std::string& address, const std::string& gateway);
Argv RouteDelete(const std::string& address);
Argv ShowInterfaces();
std::vector<Argv> ConfigureAdapter(int mtu);
Argv FlushDns();
}  // namespace windows_commands

class NetworkSetup {
 public:
  virtual ~NetworkSetup() = default;
  virtual Result<DefaultRoute> CurrentDefaultRoute() = 0;
  virtual bool AdapterPresent() = 0;
  virtual void AddBypass(const std::string& address, const DefaultRoute& gw) = 0;
  virtual void RemoveBypass(const std::string& address) = 0;
  // Address, MTU, routes into the adapter, the rules that keep marked traffic out, and DNS.
  virtual void ConfigureAdapter(const DefaultRoute& gw) = 0;
  // Undoes everything the state file names (also what a killed process left behind).
  virtual void restore() = 0;
  virtual void FlushDns() = 0;
};

// A failing system command is reported here as one line "PROGRAM ARGS: ERROR: OUTPUT".
using CommandLog = std::function<void(const std::string&)>;

// Linux: the `ip` program, /etc/resolv.conf or systemd-resolved, and the state file.
std::unique_ptr<NetworkSetup> MakeNetworkSetup(std::string state_file, CommandLog log);

}  // namespace vexlo::platform
