/*
 * Picks a cipher for AUTO or UNKNOWN by checking, once per process, whether the processor
 * accelerates AES-GCM.
 */
#include "common/protocol/headers.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vexlo::common::protocol {

namespace {
bool AesGcmAccelerated() {
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_AES) && (c & bit_PCLMUL);
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}
}  // namespace

SecurityType GetSecurityType(SecurityType t) {
  if (t != SecurityType::AUTO && t != SecurityType::UNKNOWN) return t;
  // A function-local static, so the CPUID probe runs only on the first call and later calls reuse
  // its answer.
  static const bool hw = AesGcmAccelerated();
  return hw ? SecurityType::AES128_GCM : SecurityType::CHACHA20_POLY1305;
}

}  // namespace vexlo::common::protocol
