// Shadowsocks 2022 keys and UDP packets from the server: packets made by the independent test
// server's code (gen_vectors.py: b3sum and python3-cryptography), opened here, and the ones a
// client must refuse (replayed, tampered, short, stale, for another session).
#include "proxy/shadowsocks_2022/protocol.h"

#include <gtest/gtest.h>

#include "common/crypto/rand.h"
#include "common/encoding/hex.h"

namespace vexlo::proxy::shadowsocks_2022 {
namespace {

namespace buf = common::buf;

// python3 tests/proxy/shadowsocks_2022/gen_vectors.py: server session 11..18, client session
// 01..08, time 1700000000, 3 bytes of padding, from 8.8.8.8:53, payload "answer".
const char* const kAes128Packet0 = "a6004983b8f35a716d26df69809f56736c9b9b3ed4e1906d2971fec3a2e6246ece904bd03b761d007ec9981f99f70a5268cf466bd5d37d204b76d18ae22eab2d3d4abe";
const char* const kAes128Packet5 = "f52bacad9f4b4878d545ceefae1f97a6a471e4c1e3fbff8ec70a93551b977944a7f9b4b0a8df1edc63f7d1293af2c10ab355cc22559f85140dd9f470a6b1504e41a751";
const char* const kChachaPacket0 = "2122232425262728292a2b2c2d2e2f303132333435363738ee2c9dead768cb4a38f33f2cf654906b56360df67c31fe292f7bdd1c32732df8de9a944ed47b58f8b0d70faa50621d6e6f4eaa18453470414662b8ae1453700180f7f2";
// The clock value the vectors were made at; each session's clock is set relative to it.
constexpr int64_t kTime = 1700000000;
const char* const kAes128Key = "EBESExQVFhcYGRobHB0eHw==";
const char* const kChachaKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

// Start byte for counting(), set by SessionIds before a session draws its ID.
uint8_t g_first = 1;
// Test random hook that fills bytes with g_first, g_first + 1 and so on.
void counting(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(g_first + i);
}
// The next client session gets the ID first, first + 1, ... (8 bytes).
struct SessionIds {
  explicit SessionIds(uint8_t first) {
    g_first = first;
    common::crypto::SetRandHookForTest(&counting);
  }
  ~SessionIds() { common::crypto::SetRandHookForTest(nullptr); }
};

// Builds a method from the key, pins its clock to `now`, and creates a session while the counting
// hook is installed, so the client session ID is first_id through first_id + 7; the hook is
// removed when ids leaves scope on return.
std::unique_ptr<UdpSession> Session(const char* method, const char* key, int64_t now, uint8_t first_id = 1) {
  auto m = NewMethod(method, key);
  EXPECT_TRUE(m.ok());
  (*m)->now = [now] { return now; };
  SessionIds ids(first_id);
  return std::move(*UdpSession::New(*m));
}

buf::BufferPtr Packet(std::string_view hex) {
  auto bytes = *common::encoding::HexDecode(hex);
  auto b = buf::Buffer::New();
  b->Write(bytes);
  return b;
}

TEST(Shadowsocks2022Protocol, Keys) {
  struct Case {
    const char* method;
    std::string key;
    std::string error;  // empty: accepted
  } cases[] = {
      {"2022-blake3-aes-128-gcm", kAes128Key, ""},
      {"2022-blake3-aes-128-gcm", std::string(kAes128Key) + ":" + kAes128Key + ":" + kAes128Key, ""},
      {"2022-blake3-chacha20-poly1305", kChachaKey, ""},
      {"2022-blake3-aes-256-gcm", kAes128Key, "bad key: 16 bytes, 2022-blake3-aes-256-gcm needs 32"},
      {"2022-blake3-aes-128-gcm", "not base64!", "bad key: not base64"},
      {"2022-blake3-aes-128-gcm", std::string(kAes128Key) + ":", "bad key"},
      {"2022-blake3-chacha20-poly1305", std::string(kChachaKey) + ":" + kChachaKey, "has no identity headers"},
      {"2022-blake3-aes-128-gcm", "", "missing psk"},
      {"2022-BLAKE3-AES-128-GCM", kAes128Key, "unknown method 2022-BLAKE3-AES-128-GCM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.key));
    auto m = NewMethod(c.method, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(m.ok()) << m.error().String();
      // With colon-separated keys every key but the last gets a hash, so key_hashes is one shorter
      // than keys; a single key gives none.
      EXPECT_EQ((*m)->key_hashes.size(), (*m)->keys.size() - 1);
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_NE(m.error().String().find(c.error), std::string::npos) << m.error().String();
    }
  }
}

TEST(Shadowsocks2022Protocol, ServerPacketsOpenOnceAndInTime) {
  for (auto [method, key, packet] : {std::tuple{"2022-blake3-aes-128-gcm", kAes128Key, kAes128Packet0},
                                     std::tuple{"2022-blake3-chacha20-poly1305", kChachaKey, kChachaPacket0}}) {
    SCOPED_TRACE(method);
    // 30 seconds after the packet's time is still accepted, while the 31 s case below is refused.
    auto s = Session(method, key, kTime + 30);
    auto b = Packet(packet);
    ASSERT_FALSE(s->Decode(*b));
    EXPECT_EQ(b->String(), "answer");
    EXPECT_EQ(*b->UDP, common::net::UDPDestination(common::net::IPv4Address(8, 8, 8, 8), 53));
    auto again = Packet(packet);
    // The same packet ID a second time is refused by the session's replay check.
    EXPECT_NE(s->Decode(*again).String().find("replayed"), std::string::npos);

    // Each case uses a fresh session so only the named fault applies. Starting IDs at 2 gives a
    // client session ID other than the one the packet answers. The short case keeps 80 hex digits,
    // which is 40 bytes. The tampered case zeroes byte 50.
    struct Case {
      const char* name;
      std::unique_ptr<UdpSession> session;
      std::string bytes;
      std::string error;
    } cases[] = {
        {"31 s late", Session(method, key, kTime + 31), packet, "bad timestamp"},
        {"another session", Session(method, key, kTime, 2), packet, "bad session id"},
        {"short", Session(method, key, kTime), std::string(packet).substr(0, 80), "packet too short"},
        {"tampered", Session(method, key, kTime), std::string(packet).substr(0, 100) + "00" + std::string(packet).substr(102),
         "failed to decrypt packet"},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto p = Packet(c.bytes);
      EXPECT_NE(c.session->Decode(*p).String().find(c.error), std::string::npos);
    }
  }
  // Packet IDs may arrive out of order within the window.
  auto s = Session("2022-blake3-aes-128-gcm", kAes128Key, kTime);
  auto five = Packet(kAes128Packet5);
  auto zero = Packet(kAes128Packet0);
  // Packet 5 moves the newest ID ahead, and 0 is still inside the window and unseen.
  EXPECT_FALSE(s->Decode(*five));
  EXPECT_FALSE(s->Decode(*zero));
}

// Each ID is new until added. With 2000 newest, 976 = 2000 - 1024 is refused and 977 accepted, so
// the window reaches 1023 IDs below the newest. An ID far above the newest, 1 << 20, is accepted.
TEST(Shadowsocks2022Protocol, ReplayWindow) {
  ReplayWindow w;
  for (uint64_t id : {0, 1, 5, 3, 2000, 1999, 1000}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(w.Check(id));
    w.Add(id);
    EXPECT_FALSE(w.Check(id));
  }
  EXPECT_FALSE(w.Check(5));  // far behind the newest
  EXPECT_FALSE(w.Check(976));
  EXPECT_TRUE(w.Check(977));
  EXPECT_TRUE(w.Check(1 << 20));
}

}  // namespace
}  // namespace vexlo::proxy::shadowsocks_2022
