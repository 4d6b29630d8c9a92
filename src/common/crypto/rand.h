#pragma once
// Random choices on the wire (fragment sizes, padding, noise) from a cryptographically secure
// source.
#include <cstdint>
#include <span>

namespace vexlo::common::crypto {

// A uniformly chosen integer from min(a, b) up to but excluding max(a, b); a when a == b.
int64_t RandBetween(int64_t a, int64_t b);
// Fills `out` with random bytes.
void RandBytes(std::span<uint8_t> out);

// Tests only: while set, RandBytes takes its bytes from `hook` (deterministic handshakes and
// keys); null restores the system source.
using RandHook = void (*)(std::span<uint8_t> out);
void SetRandHookForTest(RandHook hook);

}  // namespace vexlo::common::crypto
