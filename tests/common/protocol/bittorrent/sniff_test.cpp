#include "common/protocol/bittorrent/sniff.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/errors/sentinels.h"
#include "support/hex_fixture.h"

namespace vexlo::common::protocol::bittorrent {
namespace {

using vexlo::testing::Bytes;
using vexlo::testing::ToBytes;

TEST(SniffBittorrent, Handshake) {
  Bytes hs = ToBytes("\x13" "BitTorrent protocol");
  Bytes full = hs;
  full.insert(full.end(), 48, 0x00);  // reserved, info hash, peer id
  for (const Bytes& b : {hs, full}) {
    auto r = SniffBittorrent(b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Protocol(), "bittorrent");
    EXPECT_EQ(r->Domain(), "");
  }
  EXPECT_TRUE(SniffBittorrent(Bytes(hs.begin(), hs.end() - 1)).error().Is(errors::NotEnoughInformation()));
  Bytes other = hs;
  other[5] = 'x';
  EXPECT_TRUE(SniffBittorrent(other).error().Is(NotBittorrentHeader()));
  EXPECT_EQ(SniffBittorrent(ToBytes("GET / HTTP/1.1\r\nHost: a\r\n")).error().Message(), "not bittorrent header");
}

uint64_t NowMicros() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A uTP header: type/version, extension, connection ID, timestamp, timestamp difference,
// window, sequence and acknowledgement numbers; extensions follow.
Bytes utp(uint8_t type_version, uint8_t extension, uint32_t timestamp, const Bytes& extensions = {}) {
  Bytes b = {type_version, extension, 0x12, 0x34, static_cast<uint8_t>(timestamp >> 24),
             static_cast<uint8_t>(timestamp >> 16), static_cast<uint8_t>(timestamp >> 8),
             static_cast<uint8_t>(timestamp)};
  b.insert(b.end(), {0, 0, 0x10, 0, 0, 0x10, 0, 0, 0, 1, 0, 0});
  b.insert(b.end(), extensions.begin(), extensions.end());
  return b;
}

TEST(SniffUTP, Headers) {
  const uint64_t now = NowMicros();
  const auto ts = static_cast<uint32_t>(now);  // the sender's clock, low 32 bits
  enum class Want { bt, no_clue, not_bt };
  struct {
    const char* name;
    Bytes packet;
    Want want;
  } cases[] = {
      {"ST_SYN", utp(0x41, 0, ts), Want::bt},
      {"ST_DATA with payload", [&] { Bytes b = utp(0x01, 0, ts); b.push_back(0xaa); return b; }(), Want::bt},
      {"ST_STATE with selective ack", utp(0x21, 1, ts, {0, 4, 0xff, 0, 0, 0}), Want::bt},
      {"two extensions", utp(0x21, 1, ts, {1, 4, 0xff, 0, 0, 0, 0, 4, 1, 2, 3, 4}), Want::bt},
      {"extension cut", utp(0x21, 1, ts, {0, 4, 0xff}), Want::no_clue},
      {"extension header missing", utp(0x21, 1, ts), Want::no_clue},
      {"unknown next extension", utp(0x21, 1, ts, {2, 0}), Want::not_bt},
      {"type 5", utp(0x51, 0, ts), Want::not_bt},
      {"version 0", utp(0x40, 0, ts), Want::not_bt},
      {"extension 2", utp(0x41, 2, ts), Want::not_bt},
      {"19 bytes", [&] { Bytes b = utp(0x41, 0, ts); b.pop_back(); return b; }(), Want::no_clue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SniffUTPAt(c.packet, now);
    switch (c.want) {
      case Want::bt:
        ASSERT_TRUE(r.ok()) << r.error().String();
        EXPECT_EQ(r->Protocol(), "bittorrent");
        break;
      case Want::no_clue:
        EXPECT_TRUE(r.error().Is(errors::NotEnoughInformation())) << r.error().String();
        break;
      case Want::not_bt:
        EXPECT_TRUE(r.error().Is(NotBittorrentHeader())) << r.error().String();
        break;
    }
  }
  // With the real clock as well.
  EXPECT_TRUE(SniffUTP(utp(0x41, 0, static_cast<uint32_t>(NowMicros()))).ok());
}

TEST(SniffUTP, TimestampComparedModulo32Bits) {
  // The header carries only the low 32 bits of a microsecond clock, so the current time
  // (about 2^50 us since 1970) is compared on the 32-bit circle, across the wrap too.
  const uint64_t now = (uint64_t{400000} << 32) | 0x10;
  EXPECT_TRUE(UTPTimestampPlausible(0x10, now));
  EXPECT_TRUE(UTPTimestampPlausible(0xfffffff0u, now));  // just before the wrap
  EXPECT_TRUE(UTPTimestampPlausible(0x00000100u, now));
  // A day is longer than the 32-bit cycle (about 71.6 minutes): every timestamp passes.
  EXPECT_TRUE(UTPTimestampPlausible(0x80000010u, now));
  // The circular distance itself, with a window shorter than the cycle.
  const uint64_t minute = 60'000'000;
  EXPECT_TRUE(UTPTimestampPlausible(0x10 + minute, now, minute));
  EXPECT_TRUE(UTPTimestampPlausible(static_cast<uint32_t>(0x10 - minute), now, minute));  // across the wrap
  EXPECT_FALSE(UTPTimestampPlausible(0x10 + minute + 1, now, minute));
  EXPECT_FALSE(UTPTimestampPlausible(static_cast<uint32_t>(0x10 - minute - 1), now, minute));
  EXPECT_FALSE(UTPTimestampPlausible(0x80000010u, now, minute));
}

}  // namespace
}  // namespace vexlo::common::protocol::bittorrent
