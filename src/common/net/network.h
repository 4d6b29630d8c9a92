#pragma once
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vexlo::common::net {

// Transport network of a destination. 1 is not used.
enum class Network : int32_t { Unknown = 0, TCP = 2, UDP = 3, UNIX = 4 };

// "Unknown", "TCP", "UDP", "UNIX".
std::string_view NetworkName(Network n);
// "tcp", "udp", "unix"; anything else "unknown".
std::string_view SystemString(Network n);

struct NetworkList {
  std::vector<Network> network;
};

inline bool HasNetwork(const std::vector<Network>& list, Network n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

}  // namespace vexlo::common::net
