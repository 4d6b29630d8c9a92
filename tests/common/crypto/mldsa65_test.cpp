#include "common/crypto/mldsa65.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "vector_file.h"

using namespace vexlo::common::crypto;
using vexlo::test::HexOf;

// Good signatures and tampered signatures, messages, contexts and keys, each with the verdict
// of an independent verifier.
TEST(MlDsa65, VerdictsMatchIndependentVerifier) {
  auto file = vexlo::test::LoadVectors("mldsa65.json");
  auto list = [&](const char* key) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& v : file.find(key)->items()) out.push_back(HexOf(v));
    return out;
  };
  const auto keys = list("keys"), msgs = list("msgs"), ctxs = list("ctxs"), sigs = list("sigs");
  const auto& cases = file.find("cases")->items();
  ASSERT_GE(cases.size(), 10u);
  int valid = 0;
  for (const auto& c : cases) {
    const std::string name = c.find("name")->text();
    auto at = [&](const char* k) { return c.find(k)->AsUint64().value(); };
    auto sig = sigs[at("sig")];
    if (const auto* set = c.find("set")) sig[set->items()[0].AsUint64().value()] = static_cast<uint8_t>(set->items()[1].AsUint64().value());
    const bool want = c.find("valid")->AsBool();
    valid += want;
    auto key = MlDsa65PublicKey::Parse(keys[at("key")]);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->Verify(msgs[at("msg")], sig, ctxs[at("ctx")]), want) << name;
    EXPECT_EQ(MlDsa65Verify(keys[at("key")], msgs[at("msg")], sig, ctxs[at("ctx")]), want) << name;
  }
  EXPECT_EQ(valid, 3);

  // Sizes: a key must be exactly 1952 bytes, a signature exactly 3309, a context at most 255.
  EXPECT_FALSE(MlDsa65PublicKey::Parse(std::vector<uint8_t>(1951)).ok());
  EXPECT_FALSE(MlDsa65PublicKey::Parse(std::vector<uint8_t>(1953)).ok());
  auto key = MlDsa65PublicKey::Parse(keys[0]);
  auto sig = sigs[0];
  sig.push_back(0);
  EXPECT_FALSE(key->Verify(msgs[0], sig, {}));
  sig.resize(3308);
  EXPECT_FALSE(key->Verify(msgs[0], sig, {}));
  EXPECT_FALSE(key->Verify(msgs[0], sigs[0], std::vector<uint8_t>(256)));
}

// Random garbage in every position is rejected without a crash (run under the sanitizers).
TEST(MlDsa65, GarbageNeverCrashes) {
  std::mt19937_64 rng(11);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  auto file = vexlo::test::LoadVectors("mldsa65.json");
  const auto good_sig = HexOf(file.find("sigs")->items()[0]);
  for (int i = 0; i < 40; ++i) {
    auto key = MlDsa65PublicKey::Parse(bytes(kMlDsa65PublicKeySize));
    ASSERT_TRUE(key.ok());
    auto sig = bytes(kMlDsa65SignatureSize);
    if (i % 2) {
      // Keep the hint block of a real signature so verification reaches the final hash check.
      std::copy(good_sig.end() - 61, good_sig.end(), sig.end() - 61);
      // and shrink every response coefficient into range
      for (size_t j = 48; j < 48 + 3200; j += 5) sig[j + 2] = static_cast<uint8_t>((sig[j + 2] & 0xF0) | 0x08);
    }
    EXPECT_FALSE(key->Verify(bytes(rng() % 300), sig, bytes(rng() % 256)));
    EXPECT_FALSE(MlDsa65Verify(bytes(rng() % 4000), bytes(rng() % 4000), sig));
  }
}
