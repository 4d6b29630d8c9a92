/*
 * Exercises PlanFragment, which turns one outgoing write into a list of writes, each with bytes
 * and a pause. With packets_from 0 and packets_to 1 the tests expect hello mode. In that mode only
 * write number 1 is touched, and only when it starts with a complete TLS handshake record, which
 * is re-framed into several smaller records. Otherwise the numbered writes in the from..to range
 * are cut into plain pieces, and 0..0 cuts every write. An empty plan means the write goes out
 * unchanged.
 */
#include "proxy/freedom/fragment.h"

#include <gtest/gtest.h>

#include <numeric>

namespace vexlo::proxy::freedom {
namespace {

// Builds a TLS handshake record header (type 0x16, version 3.1, big-endian body length) followed
// by body_len patterned bytes, then `trailing` extra bytes that lie beyond the declared length.
std::vector<uint8_t> ClientHelloRecord(size_t body_len, size_t trailing = 0) {
  std::vector<uint8_t> r = {0x16, 0x03, 0x01, static_cast<uint8_t>(body_len >> 8), static_cast<uint8_t>(body_len)};
  for (size_t i = 0; i < body_len + trailing; ++i) r.push_back(static_cast<uint8_t>(i * 7 + 1));
  return r;
}

// Splits gathered TLS records back into bodies; checks each header.
std::vector<std::vector<uint8_t>> RecordsOf(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    EXPECT_GE(bytes.size() - pos, 5u);
    EXPECT_EQ(bytes[pos], 0x16);
    EXPECT_EQ(bytes[pos + 1], 0x03);
    EXPECT_EQ(bytes[pos + 2], 0x01);
    // The body length is big-endian in header bytes 3 and 4, and the next record starts right
    // after that many body bytes.
    size_t n = static_cast<size_t>(bytes[pos + 3]) << 8 | bytes[pos + 4];
    out.emplace_back(bytes.begin() + static_cast<long>(pos + 5), bytes.begin() + static_cast<long>(pos + 5 + n));
    pos += 5 + n;
  }
  EXPECT_EQ(pos, bytes.size());
  return out;
}

TEST(Fragment, TLSHelloGatheredIntoOneWrite) {
  Fragment f{.packets_from = 0, .packets_to = 1, .length_min = 100, .length_max = 200};
  auto hello = ClientHelloRecord(512);
  ASSERT_EQ(hello.size(), 517u);
  for (int round = 0; round < 20; ++round) {
    auto plan = PlanFragment(f, 1, hello);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].pause.count(), 0);
    auto recs = RecordsOf(plan[0].bytes);
    // 512 body bytes in records of at most 199 bytes need at least 3 records, since two hold only
    // 398.
    EXPECT_GE(recs.size(), 3u);
    std::vector<uint8_t> body;
    for (const auto& r : recs) {
      // The test expects every record body to stay below length_max of 200.
      EXPECT_LE(r.size(), 199u);
      body.insert(body.end(), r.begin(), r.end());
    }
    EXPECT_EQ(body, std::vector<uint8_t>(hello.begin() + 5, hello.end()));
  }
  // Only the first write, only a whole handshake record.
  EXPECT_TRUE(PlanFragment(f, 2, hello).empty());
  auto app_data = hello;
  app_data[0] = 0x17;
  EXPECT_TRUE(PlanFragment(f, 1, app_data).empty());
  // The header claims 512 body bytes but only 295 follow, so the incomplete record is left alone.
  EXPECT_TRUE(PlanFragment(f, 1, std::span<const uint8_t>(hello).first(300)).empty());
}

TEST(Fragment, TLSHelloWithIntervalWritesRecordsApartAndKeepsTrailingBytes) {
  Fragment f{.packets_from = 0, .packets_to = 1, .length_min = 100, .length_max = 200, .interval_min = 10, .interval_max = 20};
  auto hello = ClientHelloRecord(512, 9);
  auto plan = PlanFragment(f, 1, hello);
  ASSERT_GE(plan.size(), 4u);
  std::vector<uint8_t> body;
  for (size_t i = 0; i + 1 < plan.size(); ++i) {
    auto recs = RecordsOf(plan[i].bytes);
    ASSERT_EQ(recs.size(), 1u);
    body.insert(body.end(), recs[0].begin(), recs[0].end());
    EXPECT_GE(plan[i].pause.count(), 10);
    EXPECT_LT(plan[i].pause.count(), 20);
  }
  // Only the 512 record bytes are re-framed; the 9 trailing bytes follow unchanged as the final
  // write, after the last pause.
  EXPECT_EQ(body, std::vector<uint8_t>(hello.begin() + 5, hello.end() - 9));
  EXPECT_EQ(plan.back().bytes, std::vector<uint8_t>(hello.end() - 9, hello.end()));
}

TEST(Fragment, MaxSplitPutsTheRestIntoTheLastPiece) {
  Fragment f{.packets_from = 1, .packets_to = 1, .length_min = 1, .length_max = 2, .max_split_min = 3, .max_split_max = 3};
  std::vector<uint8_t> data(100);
  std::iota(data.begin(), data.end(), 0);
  // Lengths drawn from 1 up to 2 give 1-byte pieces; with max_split 3 the third piece takes the
  // remaining 100 - 1 - 1 = 98 bytes.
  auto plan = PlanFragment(f, 1, data);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].bytes.size(), 1u);
  EXPECT_EQ(plan[2].bytes.size(), 98u);
}

TEST(Fragment, RangeModeCutsOnlyTheNumberedWrites) {
  Fragment f{.packets_from = 2, .packets_to = 3, .length_min = 5, .length_max = 10};
  std::vector<uint8_t> data(64, 0xAB);
  EXPECT_TRUE(PlanFragment(f, 1, data).empty());
  for (uint64_t n : {2, 3}) {
    auto plan = PlanFragment(f, n, data);
    ASSERT_GT(plan.size(), 1u);
    size_t total = 0;
    for (const auto& w : plan) {
      EXPECT_LE(w.bytes.size(), 9u);
      total += w.bytes.size();
    }
    EXPECT_EQ(total, data.size());
  }
  EXPECT_TRUE(PlanFragment(f, 4, data).empty());
  Fragment every{.packets_from = 0, .packets_to = 0, .length_min = 30, .length_max = 30};
  // Range 0..0 applies to any write number: 64 bytes in 30-byte pieces give 30, 30 and 4.
  EXPECT_EQ(PlanFragment(every, 17, data).size(), 3u);
}

}  // namespace
}  // namespace vexlo::proxy::freedom
