#pragma once
// What a payload sniffer learned about a connection: the protocol it recognised and, when
// the protocol names one, the domain the client asked for.
#include <string>

namespace vexlo::common::protocol {

struct SniffResult {
  // "http1", "tls", "quic" or "bittorrent".
  std::string protocol;
  // The requested server name; empty when the protocol carries none (BitTorrent).
  std::string domain;

  const std::string& Protocol() const { return protocol; }
  const std::string& Domain() const { return domain; }
};

}  // namespace vexlo::common::protocol
