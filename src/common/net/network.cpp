/*
 * Gives each Network value a display name and a lower-case system name; any other value, including
 * the unused 1, falls to the default case.
 */
#include "common/net/network.h"

namespace vexlo::common::net {

std::string_view NetworkName(Network n) {
  switch (n) {
    case Network::TCP: return "TCP";
    case Network::UDP: return "UDP";
    case Network::UNIX: return "UNIX";
    default: return "Unknown";
  }
}

std::string_view SystemString(Network n) {
  switch (n) {
    case Network::TCP: return "tcp";
    case Network::UDP: return "udp";
    case Network::UNIX: return "unix";
    default: return "unknown";
  }
}

}  // namespace vexlo::common::net
