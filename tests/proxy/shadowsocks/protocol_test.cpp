// The Shadowsocks AEAD wire format against bytes made by an independent implementation
// (python3-cryptography's HKDF, AES-GCM and ChaCha20-Poly1305), and hostile datagrams.
#include "proxy/shadowsocks/protocol.h"

#include <gtest/gtest.h>

#include "../../common/buf/co_test.h"
#include "common/crypto/rand.h"
#include "common/encoding/hex.h"
#include "support/mem_io.h"

namespace vexlo::proxy::shadowsocks {
namespace {

namespace buf = common::buf;
using test::Bytes;
using testing::RunCo;

// Salts 01 02 03 ... 20, so the bytes on the wire are known in advance.
void CountingSalt(std::span<uint8_t> out) {
  // Fills any requested span with 1, 2, 3 and so on, so a 32-byte salt is known in advance and
  // sealed output can be compared with the stored vectors.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
}
// While alive, routes the crypto random source through CountingSalt via the test hook; the
// destructor removes the hook so later tests draw real random bytes.
struct FixedSalt {
  FixedSalt() { common::crypto::SetRandHookForTest(&CountingSalt); }
  ~FixedSalt() { common::crypto::SetRandHookForTest(nullptr); }
};

Bytes hex(std::string_view h) { return *common::encoding::HexDecode(h); }

// Derives a memory account, with its master key, from a password; the dereference relies on
// AsAccount succeeding for the cipher given.
std::shared_ptr<MemoryAccount> account(CipherType t, std::string password = "barfoo!") {
  return *AsAccount(Account{std::move(password), t, false});
}

const common::net::Destination kTarget =
    common::net::TCPDestination(common::net::IPv4Address(192, 0, 2, 1), 80);

// salt, seal(00 07), seal(01 c0 00 02 01 00 50), seal(00 05), seal("hello") with the subkey of
// password "barfoo!" and that salt, nonces 0 to 3.
const char* const kTcpAes256 =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20aa6f8d0de9cbcf5d60b79c761d9b60aaaec5df200fa3efe357"
    "5431897a04f02ac5a53b516f861002517f462e639ee912dd44f5a1f07e8a9c4f6e575252ae7386ff7302e4f82b15aa0fe5f91abebf0ad2";
// salt, seal(01 08 08 08 08 00 35 "query") with ChaCha20-Poly1305 and the zero nonce.
const char* const kUdpChacha =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202240cfbd678963cfae70558140c8a9422eb963a163b523307"
    "0e6378a";

TEST(ShadowsocksProtocol, MasterKeyByTheMd5Chain) {
  EXPECT_EQ(account(CipherType::AES_256_GCM)->key, hex("b3adc47839e047eb228870526dc8fc30b347287ffca3045dcea06b3fdf090acb"));
  // The 16-byte key equals the first 16 bytes of the 32-byte key derived from the same password.
  EXPECT_EQ(account(CipherType::AES_128_GCM)->key, hex("b3adc47839e047eb228870526dc8fc30"));
  // AsAccount reports an error for UNKNOWN instead of building an account.
  EXPECT_FALSE(AsAccount(Account{"p", CipherType::UNKNOWN, false}).ok());
}

TEST(ShadowsocksProtocol, TcpRequestAndResponseStreams) {
  FixedSalt salt;
  asio::io_context io;
  auto wire = std::make_shared<test::CaptureWriter>();
  auto bw = std::make_shared<buf::BufferedWriter>(wire);
  auto w = RunCo(io, WriteTCPRequest(account(CipherType::AES_256_GCM), kTarget, bw));
  ASSERT_TRUE(w.ok()) << w.error().String();
  buf::MultiBuffer hello;
  buf::MergeBytes(hello, Bytes{'h', 'e', 'l', 'l', 'o'});
  ASSERT_FALSE(RunCo(io, (*w)->WriteMultiBuffer(std::move(hello))));
  // Switching buffering off flushes what the writer held; the single captured call shows the salt,
  // the sealed address and the first payload were held until this point.
  ASSERT_FALSE(RunCo(io, bw->SetBuffered(false)));
  EXPECT_EQ(wire->calls.size(), 1u) << "salt, address and first payload leave together";
  EXPECT_EQ(wire->all(), hex(kTcpAes256));

  // The same bytes as a server's reply, delivered a few bytes at a time.
  Bytes reply = hex(kTcpAes256);
  std::deque<Bytes> pieces;
  // Pieces of 5 bytes split the salt, the sealed length fields and the tags across reads, so the
  // response reader must reassemble them.
  for (size_t at = 0; at < reply.size(); at += 5)
    pieces.emplace_back(reply.begin() + at, reply.begin() + std::min(reply.size(), at + 5));
  auto br = std::make_shared<buf::BufferedReader>(std::make_shared<test::ScriptReader>(std::move(pieces)));
  auto r = RunCo(io, ReadTCPResponse(account(CipherType::AES_256_GCM), br));
  ASSERT_TRUE(r.ok());
  std::string got;
  // Reads until the stream returns an error, keeping any data returned alongside it; the end of
  // the stream is the expected stop.
  for (;;) {
    auto rr = RunCo(io, (*r)->ReadMultiBuffer());
    got += rr.mb.String();
    if (rr.err) break;
  }
  EXPECT_EQ(got, std::string("\x01\xc0\x00\x02\x01\x00\x50hello", 12));
}

TEST(ShadowsocksProtocol, NoneSendsTheAddressThenThePayloadInTheClear) {
  asio::io_context io;
  auto wire = std::make_shared<test::CaptureWriter>();
  auto bw = std::make_shared<buf::BufferedWriter>(wire);
  auto w = RunCo(io, WriteTCPRequest(account(CipherType::NONE), kTarget, bw));
  ASSERT_TRUE(w.ok());
  buf::MultiBuffer hello;
  buf::MergeBytes(hello, Bytes{'h', 'i'});
  ASSERT_FALSE(RunCo(io, (*w)->WriteMultiBuffer(std::move(hello))));
  ASSERT_FALSE(RunCo(io, bw->Flush()));
  // Without a cipher there is no salt, length or tag: address type 1, the four IPv4 octets and
  // big-endian port 80, then the payload.
  EXPECT_EQ(wire->all(), (Bytes{0x01, 192, 0, 2, 1, 0, 80, 'h', 'i'}));
}

TEST(ShadowsocksProtocol, UdpDatagrams) {
  FixedSalt salt;
  auto chacha = account(CipherType::CHACHA20_POLY1305);
  auto dns = common::net::UDPDestination(common::net::IPv4Address(8, 8, 8, 8), 53);
  Bytes query = {'q', 'u', 'e', 'r', 'y'};
  // The counting salt and the zero nonce make this output fixed.
  auto b = EncodeUDPPacket(*chacha, dns, query);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Bytes((*b)->Bytes().begin(), (*b)->Bytes().end()), hex(kUdpChacha));
  // The largest payload is 8192 minus 32 salt, 7 address and 16 tag bytes, which is 8137; one byte
  // more is refused.
  EXPECT_EQ(EncodeUDPPacket(*chacha, dns, Bytes(8192 - 32 - 7 - 16 + 1)).error().String(), "proxy/shadowsocks: packet too large");
  EXPECT_TRUE(EncodeUDPPacket(*chacha, dns, Bytes(8192 - 32 - 7 - 16)).ok());

  auto datagram = [](Bytes bytes) {
    auto d = buf::Buffer::NewWithSize(bytes.size());
    d->Write(bytes);
    return d;
  };
  Bytes good = hex(kUdpChacha);
  Bytes tampered = good;
  // Byte 40 lies past the 32-byte salt, inside the sealed data, so authentication must fail.
  tampered[40] ^= 0x80;
  // A sealed address of unknown type 5.
  Bytes bad_type = hex(kUdpChacha);
  {
    // Uses the subkey of the good salt to seal a replacement plaintext, so the datagram
    // authenticates and only the address parse can fail.
    auto aead = *chacha->SubkeyAead(std::span<const uint8_t>(good).first(32));
    // Address type 5 with four address bytes and a port, then six zero payload bytes; the 13 bytes
    // are sealed in place and their tag fills the 16 bytes added by the resize.
    Bytes plain = {0x05, 8, 8, 8, 8, 0, 53, 0, 0, 0, 0, 0, 0};
    bad_type.resize(32);
    bad_type.insert(bad_type.end(), plain.begin(), plain.end());
    bad_type.resize(bad_type.size() + 16);
    uint8_t nonce[12] = {};
    ASSERT_FALSE(aead.Seal(nonce, {}, std::span<uint8_t>(bad_type).subspan(32), plain.size()));
  }
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: decodes to the query from 8.8.8.8:53
  } cases[] = {
      {"sealed datagram", good, ""},
      {"31 bytes", Bytes(good.begin(), good.begin() + 31), "failed to match an user > Not Found"},
      {"salt and 15 bytes", Bytes(good.begin(), good.begin() + 47), "failed to match an user > Not Found"},
      {"salt and a bare tag", Bytes(good.begin(), good.begin() + 48), "failed to match an user"},
      {"tampered", tampered, "failed to match an user"},
      {"unknown address type", bad_type, "failed to parse address"},
  };
  // At 31 bytes the salt is incomplete and at 47 bytes 15 bytes cannot hold the 16-byte tag, so
  // both fail with the Not Found suffix; at 48 bytes a bare tag is present but fails to
  // authenticate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = datagram(c.bytes);
    Status st = DecodeUDPPacket(*chacha, *d);
    if (c.error.empty()) {
      ASSERT_FALSE(st) << st.String();
      EXPECT_EQ(Bytes(d->Bytes().begin(), d->Bytes().end()), query);
      // A decoded datagram carries its source in UDP, taken from the sealed address.
      ASSERT_TRUE(d->UDP);
      EXPECT_EQ(d->UDP->String(), "udp:8.8.8.8:53");
    } else {
      ASSERT_TRUE(st);
      EXPECT_NE(st.String().find(c.error), std::string::npos) << st.String();
    }
  }
  // Without a cipher the datagram is the address and the payload.
  auto plain = datagram({0x11, 8, 8, 8, 8, 0, 53, 'x'});  // only the low four bits of the type count
  // Only the address header is stripped, so the buffer keeps just the payload byte.
  ASSERT_FALSE(DecodeUDPPacket(*account(CipherType::NONE), *plain));
  EXPECT_EQ(plain->String(), "x");
  EXPECT_EQ(plain->UDP->String(), "udp:8.8.8.8:53");
}

}  // namespace
}  // namespace vexlo::proxy::shadowsocks
