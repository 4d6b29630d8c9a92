#include "common/crypto/fnv1a.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

using namespace vexlo::common::crypto;

// Values of the FNV reference test suite and of an independent Python loop, whole and fed in
// two pieces (the mKCP check covers a length field and then the payload).
TEST(Fnv1a32, KnownValuesWholeAndInPieces) {
  const struct {
    std::string_view in;
    uint32_t hash;
  } texts[] = {{"", 0x811C9DC5}, {"a", 0xE40C292C}, {"foobar", 0xBF9CF968}, {"123456789", 0xBB86B11C},
               {"The quick brown fox jumps over the lazy dog", 0x048FFF90}};
  for (const auto& t : texts) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(t.in.data()), t.in.size());
    EXPECT_EQ(Fnv1a32::Hash(b), t.hash) << t.in;
    const size_t cut = b.size() / 3;
    EXPECT_EQ(Fnv1a32().Update(b.first(cut)).Update(b.subspan(cut)).Sum(), t.hash) << t.in;
  }
  std::vector<uint8_t> pattern(4097);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(Fnv1a32::Hash(pattern), 0x79E4FEB2u);
}
