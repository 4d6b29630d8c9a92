/*
 * Supplies random bytes and bounded integers from libsodium, initialised once on first use through
 * a function-local static. RandBytes checks an atomically stored test hook first; RandBetween
 * always draws from libsodium.
 */
#include "common/crypto/rand.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>

namespace vexlo::common::crypto {

namespace {

std::atomic<RandHook> g_hook{nullptr};

void EnsureReady() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// Uniform in [0, n) for n >= 1, without modulo bias.
uint64_t uniform(uint64_t n) {
  EnsureReady();
  if (n <= 1) return 0;
  if (n <= UINT32_MAX) return randombytes_uniform(static_cast<uint32_t>(n));
  // limit is a multiple of n, and draws at or above it are retried so that x % n is unbiased; e.g.
  // n = 2^33 gives limit 2^64 − 2^33.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t x = 0;
  do {
    randombytes_buf(&x, sizeof x);
  } while (x >= limit);
  return x % n;
}

}  // namespace

int64_t RandBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  int64_t lo = std::min(a, b), hi = std::max(a, b);
  // The unsigned difference is exact even above INT64_MAX; e.g. a = 3 and b = −5 give span 8 and a
  // result in [−5, 3).
  uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + uniform(span));
}

void SetRandHookForTest(RandHook hook) { g_hook.store(hook); }

void RandBytes(std::span<uint8_t> out) {
  if (auto hook = g_hook.load(std::memory_order_relaxed)) return hook(out);
  EnsureReady();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

}  // namespace vexlo::common::crypto
