#pragma once
// Ports, port ranges and port lists. The configuration records keep 32-bit values exactly as
// the document gave them; turning them into in-memory ports checks the 16-bit range, so a
// port above 65535 is an error where it is used, never another port.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexlo::common::net {

using Port = uint16_t;

inline Port PortFromBytes(std::span<const uint8_t, 2> b) { return static_cast<Port>(b[0] << 8 | b[1]); }
// A 32-bit port value from a record; above 65535 is the error "invalid port range: " + value.
Result<Port> PortFromInt(uint32_t value);
// Decimal text; unparsable or above 65535: "invalid port range: " + text.
Result<Port> PortFromString(std::string_view text);

// Configuration record: contains p when from <= p <= to.
struct PortRange {
  uint32_t from = 0;
  uint32_t to = 0;
  bool Contains(uint32_t p) const { return from <= p && p <= to; }
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

struct PortList {
  std::vector<PortRange> range;
  // Every port of every range in order, duplicates kept.
  std::vector<uint32_t> Ports() const;
  friend bool operator==(const PortList&, const PortList&) = default;
};

struct MemoryPortRange {
  Port from = 0;
  Port to = 0;
  bool Contains(Port p) const { return from <= p && p <= to; }
};

struct MemoryPortList {
  std::vector<MemoryPortRange> ranges;
  bool Contains(Port p) const;
};

// In-memory form of a port list; a range bound above 65535 is an error.
Result<MemoryPortList> PortListFromProto(const PortList& list);

}  // namespace vexlo::common::net
