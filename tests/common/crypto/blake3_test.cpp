/*
 * Checks the project's BLAKE3 against reference vectors in three modes: plain hash, keyed hash and
 * key derivation. Each case is fed to a copied hasher in one call and in pieces, then read whole
 * and from an offset. The one-shot keyed and raw-context entry points are checked against the same
 * answers.
 */
#include "common/crypto/blake3.h"

#include <gtest/gtest.h>

#include <vector>

#include "vector_file.h"

using namespace vexlo::common::crypto;
using vexlo::test::HexOf;

// The reference vectors' layout (inputs of i % 251, 131 output bytes, the published key and
// context string), answers from an independent implementation. Every input is hashed whole and
// in uneven pieces, and the output is read whole and from an offset.
TEST(Blake3, KnownAnswers) {
  // The empty input is checked separately, before the vector file is loaded; the lambda turns the
  // fixed-size result into a vector so EXPECT_EQ can compare it.
  EXPECT_EQ(vexlo::test::HexBytes("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"),
            [] { auto h = Blake3::Hash({}); return std::vector<uint8_t>(h.begin(), h.end()); }());

  auto file = vexlo::test::LoadVectors("blake3.json");
  const auto key_bytes = HexOf(file, "key");
  ASSERT_EQ(key_bytes.size(), 32u);
  const std::span<const uint8_t, 32> key(key_bytes.data(), 32);
  const std::string context = file.find("context_string")->text();
  const auto& cases = file.find("cases")->items();
  ASSERT_GE(cases.size(), 30u);
  for (const auto& c : cases) {
    const size_t n = c.find("input_len")->AsUint64().value();
    SCOPED_TRACE(testing::Message() << "input length " << n);
    std::vector<uint8_t> input(n);
    for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint8_t>(i % 251);
    struct Mode {
      const char* field;
      Blake3 hasher;
    } modes[] = {{"hash", Blake3()}, {"keyed_hash", Blake3::Keyed(key)}, {"derive_key", Blake3::DeriveKey(context)}};
    for (auto& m : modes) {
      const auto want = HexOf(c, m.field);
      // The copy is taken before any Update, so the piecewise hasher starts from the same keyed or
      // context-derived state as the one fed whole.
      Blake3 pieces = m.hasher;
      m.hasher.Update(input);
      std::vector<uint8_t> got(want.size());
      m.hasher.Finalize(got);
      EXPECT_EQ(got, want) << m.field;
      // Piece sizes grow as 1, 4, 13, 40, 121, … and start at offsets 0, 1, 5, 18, 58, …; the min
      // clips the last piece to what is left, and an empty input feeds nothing.
      for (size_t off = 0, step = 1; off < n; off += step, step = step * 3 + 1)
        pieces.Update(std::span(input).subspan(off, std::min(step, n - off)));
      // The vectors hold 131 output bytes, so reading from offset 67 leaves 64 bytes, which must
      // match the tail of the full output.
      std::vector<uint8_t> tail(want.size() - 67);
      pieces.Finalize(tail, 67);
      EXPECT_EQ(tail, std::vector<uint8_t>(want.begin() + 67, want.end())) << m.field;
    }
    std::vector<uint8_t> out(32);
    // Only 32 bytes are asked for, so they must equal the first 32 of the 131-byte extended
    // output.
    Blake3::KeyedHash(key, input, out);
    const auto keyed = HexOf(c, "keyed_hash");
    EXPECT_EQ(out, std::vector<uint8_t>(keyed.begin(), keyed.begin() + 32));
  }

  const auto* raw = file.find("raw_context");
  ASSERT_TRUE(raw);
  std::vector<uint8_t> derived(32);
  // This overload takes the context as raw bytes from the file rather than as a string.
  Blake3::DeriveKey(HexOf(*raw, "context"), HexOf(*raw, "material"), derived);
  EXPECT_EQ(derived, HexOf(*raw, "derive_key"));
}
