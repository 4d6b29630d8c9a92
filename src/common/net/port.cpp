/*
 * Checks 32-bit port values from configuration records, and decimal text, against the 16-bit
 * range. Also expands a record port list into single ports and builds the in-memory list, whose
 * membership test scans the ranges in order.
 */
#include "common/net/port.h"

#include <charconv>

namespace vexlo::common::net {

Result<Port> PortFromInt(uint32_t value) {
  if (value > 65535) return Error::New("common/net", "invalid port range: " + std::to_string(value));
  return static_cast<Port>(value);
}

Result<Port> PortFromString(std::string_view text) {
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed: "80x" stops early and is rejected, and empty text fails too.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v > 65535)
    return Error::New("common/net", "invalid port range: " + std::string(text));
  return static_cast<Port>(v);
}

std::vector<uint32_t> PortList::Ports() const {
  std::vector<uint32_t> out;
  for (const auto& r : range)
    for (uint64_t p = r.from; p <= r.to; ++p) out.push_back(static_cast<uint32_t>(p));
  return out;
}

bool MemoryPortList::Contains(Port p) const {
  for (const auto& r : ranges)
    if (r.Contains(p)) return true;
  return false;
}

Result<MemoryPortList> PortListFromProto(const PortList& list) {
  MemoryPortList out;
  out.ranges.reserve(list.range.size());
  for (const auto& r : list.range) {
    auto from = PortFromInt(r.from);
    // The first bad bound fails the whole list, and nothing partial is returned.
    if (!from) return from.error();
    auto to = PortFromInt(r.to);
    if (!to) return to.error();
    out.ranges.push_back({*from, *to});
  }
  return out;
}

}  // namespace vexlo::common::net
