#pragma once
// Address masking in log texts.
#include <string>
#include <string_view>

#include "common/result.h"

namespace vexlo::app::log {

struct AddressMask {
  int ipv4_bits = 32;   // bits kept of each IPv4 address: 0, 8, 16, 24 or 32
  int ipv6_bits = 128;  // bits kept of each IPv6 address: 0 to 128
};

// "full" keeps nothing, "half" 16 / 32 bits, "quarter" 8 / 16 bits, "A+B" keeps A bits of
// IPv4 and B bits of IPv6 (an empty number is 0). IPv4 bits must be a multiple of 8 up to 32.
Result<AddressMask> ParseAddressMask(std::string_view text);

// Masks every IPv4 address in the text ("[Masked IPv4]", or the octets after the kept ones
// as "*"), then every IPv6 address ("Masked IPv6", or the network address with the host bits
// cleared + "/" + kept bits).
std::string MaskAddresses(std::string_view text, const AddressMask& mask);

}  // namespace vexlo::app::log
