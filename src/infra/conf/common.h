#pragma once
// Value forms shared by every section of the document.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/net/address.h"
#include "common/net/network.h"
#include "common/net/port.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

// An IP address or a domain; "env:NAME" stands for the engine setting NAME (empty if unset).
struct Address {
  common::net::Address address;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, Address& out);

// An integer 0-65535, or "P" or "P1-P2" (also behind "env:NAME"). Start must not exceed end.
struct PortRange {
  uint32_t from = 0;
  uint32_t to = 0;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, PortRange& out);
// The string form: "P" or "P1-P2", or "env:NAME" holding one of them.
Result<PortRange> ParsePortRange(std::string_view text);

// An integer (one port; 0 gives no port), or a comma-separated string of ports and ranges.
// Values are kept as written (a port above 65535 fails where it is used, never wraps), but a
// range whose start exceeds its end is rejected.
struct PortList {
  std::vector<PortRange> range;
  common::net::PortList Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, PortList& out);

// A list of strings, or one string split at every ",".
struct StringList {
  std::vector<std::string> items;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, StringList& out);

// "tcp", "udp" or "unix" without regard to case; anything else is no network.
common::net::Network ParseNetwork(std::string_view text);

// A list of networks, or one string split at every ",".
struct NetworkList {
  std::vector<common::net::Network> items;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, NetworkList& out);
// An absent list means TCP only.
common::net::NetworkList BuildNetworkList(const std::optional<NetworkList>& list);

// An integer, or "A-B", or one integer as a string ("" gives 0-0). Left and Right as written;
// From the smaller and To the larger.
struct Int32Range {
  int32_t left = 0;
  int32_t right = 0;
  int32_t from = 0;
  int32_t to = 0;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, Int32Range& out);
// The text form: "A-B", "N" or "" (0-0); otherwise "invalid range string: " + text.
Result<Int32Range> ParseInt32Range(std::string_view text);

}  // namespace vexlo::infra::conf
