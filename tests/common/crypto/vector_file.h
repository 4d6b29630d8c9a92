#pragma once
// Known-answer files of tests/common/crypto/vectors (written by vectors/gen/gen.mjs).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding/hex.h"
#include "common/json/json.h"
#include "support/paths.h"

namespace vexlo::test {

inline common::json::Value LoadVectors(const std::string& name) {
  std::ifstream in(::vexlo::test::SourceDir() + "/tests/common/crypto/vectors/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = common::json::parse(text.str());
  EXPECT_TRUE(parsed.value.has_value()) << name;
  return parsed.value ? std::move(*parsed.value) : common::json::Value();
}

// The bytes of a hex string member (empty, and a test failure, when it is missing or bad).
inline std::vector<uint8_t> HexOf(const common::json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  auto bytes = m && m->IsString() ? common::encoding::HexDecode(m->text()) : std::nullopt;
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes.value_or(std::vector<uint8_t>{});
}

inline std::vector<uint8_t> HexOf(const common::json::Value& v) {
  auto bytes = common::encoding::HexDecode(v.text());
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

inline std::vector<uint8_t> HexBytes(std::string_view text) {
  auto bytes = common::encoding::HexDecode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(std::vector<uint8_t>{});
}

// The bytes of any byte container, for comparisons.
template <class T>
std::vector<uint8_t> V(const T& a) {
  return {a.begin(), a.end()};
}

}  // namespace vexlo::test
