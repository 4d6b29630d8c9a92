#pragma once
// TCP write fragmentation of the direct outbound: which writes are cut, into what pieces,
// and how long to pause after each. Planning is separate from writing so the rules can be
// checked without a socket.
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace vexlo::proxy::freedom {

// Configuration record (see the "fragment" settings).
struct Fragment {
  uint64_t packets_from = 0;
  uint64_t packets_to = 0;
  uint64_t length_min = 0;
  uint64_t length_max = 0;
  uint64_t interval_min = 0;  // milliseconds
  uint64_t interval_max = 0;
  uint64_t max_split_min = 0;
  uint64_t max_split_max = 0;

  // packets "tlshello": only a leading TLS handshake record is cut, into several records.
  bool TLSHelloMode() const { return packets_from == 0 && packets_to == 1; }
};

struct FragmentWrite {
  std::vector<uint8_t> bytes;
  std::chrono::milliseconds pause{0};  // after this write
};

// How write number `n` (counting from 1) of `data` goes out: an empty plan means unchanged
// (one write, no pause). Random sizes and pauses come from the secure source.
std::vector<FragmentWrite> PlanFragment(const Fragment& f, uint64_t n, std::span<const uint8_t> data);

}  // namespace vexlo::proxy::freedom
