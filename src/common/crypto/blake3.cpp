/*
 * Wraps the BLAKE3 C library: the library's hasher lives inside each Blake3 object as an opaque
 * byte buffer that the H() casts turn back into the C struct. Every constructor path runs
 * DetectOnce before its first library call, then one of the three library inits (plain, keyed, or
 * derive-key). Finalize is const and leaves the state open, so output can be read at any offset
 * while hashing continues.
 */
#include "common/crypto/blake3.h"

#include <blake3.h>

namespace vexlo::common::crypto {

// If the library's struct changes size, or needs more than the buffer's alignas(8), the build
// fails here instead of the hasher overrunning state_.
static_assert(sizeof(blake3_hasher) == sizeof(Blake3) && alignof(blake3_hasher) <= 8);

namespace {

// These casts are valid only because of the static_assert above.
blake3_hasher* H(unsigned char* s) { return reinterpret_cast<blake3_hasher*>(s); }
const blake3_hasher* H(const unsigned char* s) { return reinterpret_cast<const blake3_hasher*>(s); }

// The C library detects the CPU's SIMD features on first use into an unsynchronised global;
// detecting once here, under the guard of a function-local static, keeps threads from racing.
void DetectOnce() {
  static const bool detected = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    uint8_t out[32];
    blake3_hasher_finalize(&h, out, sizeof out);
    return true;
  }();
  (void)detected;
}

}  // namespace

Blake3::Blake3() {
  DetectOnce();
  blake3_hasher_init(H(state_));
}

Blake3 Blake3::Keyed(std::span<const uint8_t, 32> key) {
  DetectOnce();
  // The Uninitialised constructor skips the plain init, so the keyed or derive-key init is the
  // only one that runs.
  Blake3 b{Uninitialised{}};
  blake3_hasher_init_keyed(H(b.state_), key.data());
  return b;
}

Blake3 Blake3::DeriveKey(std::span<const uint8_t> context) {
  DetectOnce();
  Blake3 b{Uninitialised{}};
  blake3_hasher_init_derive_key_raw(H(b.state_), context.data(), context.size());
  return b;
}

Blake3& Blake3::Update(std::span<const uint8_t> data) {
  blake3_hasher_update(H(state_), data.data(), data.size());
  return *this;
}

// Output starts at byte `seek` of the output stream, so two calls (seek 0 with 32 bytes, then seek
// 32) give one 64-byte output.
void Blake3::Finalize(std::span<uint8_t> out, uint64_t seek) const {
  blake3_hasher_finalize_seek(H(state_), seek, out.data(), out.size());
}

std::array<uint8_t, 32> Blake3::Hash(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out;
  Blake3().Update(data).Finalize(out);
  return out;
}

void Blake3::KeyedHash(std::span<const uint8_t, 32> key, std::span<const uint8_t> data, std::span<uint8_t> out) {
  Keyed(key).Update(data).Finalize(out);
}

void Blake3::DeriveKey(std::span<const uint8_t> context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  DeriveKey(context).Update(material).Finalize(out);
}

}  // namespace vexlo::common::crypto
