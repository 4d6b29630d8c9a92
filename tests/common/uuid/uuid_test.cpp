/*
 * Checks ParseString against a table of accepted and rejected texts with their exact error
 * messages, and checks that the names in name_vectors.inc parse to version-5 identifiers with the
 * expected text. Also checks that New gives distinct version-4 identifiers whose canonical text
 * parses back to the same value.
 */
#include "common/uuid/uuid.h"

#include <gtest/gtest.h>

using namespace vexlo::common::uuid;

TEST(UUID, ParseTable) {
  const char* canon = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  struct Case {
    std::string in;
    std::string out;  // empty: must fail
    std::string err;
  } cases[] = {
      {canon, canon, ""},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", canon, ""},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", canon, ""},
      {"-0f1e2d3c4b5a69788796a5b4c3d2e1f0", canon, ""},  // one "-" before any group is allowed
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0x", "", "invalid UUID: 0f1e2d3c4b5a69788796a5b4c3d2e1f0x"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0xxxx", "", "invalid UUID: 0f1e2d3c4b5a69788796a5b4c3d2e1f0xxxx"},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "", "invalid UUID: 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f"},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(31, 'a'), "", "invalid UUID: " + std::string(31, 'a')},
      {std::string(37, 'a'), "", "invalid UUID: " + std::string(37, 'a')},
      {"", "", "invalid UUID: "},
  };
  for (auto& c : cases) {
    auto r = ParseString(c.in);
    // An empty expected output marks a case that must fail, so the error message is compared
    // exactly instead of the text form.
    if (c.out.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err) << c.in;
    } else {
      // The error's String is only printed when the parse unexpectedly fails.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().String();
      EXPECT_EQ(r->String(), c.out);
    }
  }
}

// Name-based identifiers against python3's uuid.uuid5 in the all-zero namespace.
TEST(UUID, NameBasedMatchesIndependentOracle) {
  struct Vector {
    const char* name;
    const char* uuid;
  } vectors[] = {
#include "name_vectors.inc"
  };
  for (auto& v : vectors) {
    auto r = ParseString(v.name);
    ASSERT_TRUE(r.ok()) << v.name;
    EXPECT_EQ(r->String(), v.uuid) << v.name;
    // The high nibble of byte 6 is the version field, so 5 marks a name-based identifier.
    EXPECT_EQ(r->bytes[6] >> 4, 5);
  }
}

TEST(UUID, RandomIsVersion4) {
  auto a = New(), b = New();
  // Two calls returning the same value would mean New is not producing a fresh random value per
  // call.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  // Byte 8 masked with 0xC0 giving 0x80 means the two variant bits are 10, the RFC 4122 layout.
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
  // Round trip: the canonical text from String must parse back to an equal identifier.
  EXPECT_EQ(*ParseString(a.String()), a);
}
