// libFuzzer target for the DNS message codec.
//
// Properties: reading never crashes or reads out of bounds; a message that was read and
// packs again (packing may refuse one whose names grow past 65535 bytes once expanded) reads
// back to the same description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common/protocol/dns/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dns = vexlo::common::protocol::dns;
  auto m = dns::Parse(std::span(data, size));
  (void)dns::Parse(std::span(data, size), dns::ParseDepth::kQuestions);
  if (!m) return 0;
  std::vector<uint8_t> wire;
  if (dns::Pack(*m, wire)) return 0;
  auto again = dns::Parse(wire);
  if (!again) std::abort();
  if (dns::Describe(*again) != dns::Describe(*m)) std::abort();
  return 0;
}
