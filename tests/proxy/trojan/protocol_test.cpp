// The Trojan wire format: the header and packet layouts byte for byte (SHA-224 from python's
// hashlib), the header leaving with the first payload or alone, and hostile packets from the
// server costing only themselves.
#include "proxy/trojan/protocol.h"

#include <gtest/gtest.h>

#include "../../common/buf/co_test.h"
#include "common/encoding/hex.h"
#include "support/mem_io.h"

namespace vexlo::proxy::trojan {
namespace {

namespace buf = common::buf;
using test::Bytes;
using testing::RunCo;

// Every hex literal in these tests is well-formed, so the decoded value is taken without a check.
Bytes hex(std::string_view h) { return *common::encoding::HexDecode(h); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Joins the parts in order, so the expected wire bytes can be spelled out field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// python3 -c 'import hashlib; print(hashlib.sha224(b"password").hexdigest())'
const char* const kKeyOfPassword = "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6";
// The same for the empty password (an absent account).
const char* const kKeyOfEmpty = "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f";

// A UDP target on port 53. As the ConnWriter's target it gives a header whose byte after the first
// CRLF differs from the TCP case's. As the PacketWriter's destination it is where packets with no
// UDP field of their own are sent.
const auto kDns = common::net::UDPDestination(common::net::IPv4Address(8, 8, 8, 8), 53);

// SHA-224 is 28 bytes, so its hex form is 56 characters, which is why exactly 56 bytes of the key
// are compared. The key depends on the password's case because the digest does.
TEST(TrojanProtocol, KeyIsTheLowerCaseHexOfSha224) {
  auto a = AsAccount(Account{"password"});
  EXPECT_EQ(std::string(a->key.data(), 56), kKeyOfPassword);
  EXPECT_EQ(std::string(AsAccount(Account{})->key.data(), 56), kKeyOfEmpty);
  EXPECT_TRUE(a->Equals(*AsAccount(Account{"password"})));
  EXPECT_FALSE(a->Equals(*AsAccount(Account{"Password"})));
}

// Three writes give two writer calls: the header with the first payload, then the third payload.
// The empty middle write adds no call once the header has gone.
TEST(TrojanProtocol, HeaderAndFirstPayloadLeaveInOneWrite) {
  asio::io_context io;
  auto wire = std::make_shared<test::CaptureWriter>();
  auto target = common::net::TCPDestination(common::net::DomainAddress("example.com"), 443);
  ConnWriter w(wire, target, AsAccount(Account{"password"}));
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, text("GET /"));
  ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer(std::move(mb))));
  ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer({})));  // the header is not sent twice
  buf::MultiBuffer more;
  buf::MergeBytes(more, text("more"));
  ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer(std::move(more))));
  EXPECT_EQ(wire->all(), cat({text(kKeyOfPassword), hex("0d0a" "01" "030b"), text("example.com"), hex("01bb0d0a"),
                              text("GET /"), text("more")}));
  ASSERT_EQ(wire->calls.size(), 2u);
}

// With nothing to send, the header still goes out on its own, and header_sent reports that it has.
TEST(TrojanProtocol, EmptyWriteSendsTheHeaderAlone) {
  asio::io_context io;
  auto wire = std::make_shared<test::CaptureWriter>();
  ConnWriter w(wire, kDns, AsAccount(Account{"password"}));
  ASSERT_FALSE(RunCo(io, w.WriteMultiBuffer({})));
  EXPECT_TRUE(w.header_sent());
  EXPECT_EQ(wire->all(), cat({text(kKeyOfPassword), hex("0d0a" "03" "010808080800350d0a")}));
}

TEST(TrojanProtocol, UdpPacketsOneDatagramEachAndOversizeDroppedAlone) {
  asio::io_context io;
  auto wire = std::make_shared<test::CaptureWriter>();
  auto cw = std::make_shared<ConnWriter>(wire, kDns, AsAccount(Account{"password"}));
  // Buffers with no UDP field are addressed to kDns, as the first expected packet shows.
  PacketWriter pw(cw, kDns, {});
  buf::MultiBuffer mb;
  auto add = [&](Bytes payload, std::optional<common::net::Destination> to) {
    auto b = buf::Buffer::New();
    b->Write(payload);
    b->UDP = to;
    mb.push_back(std::move(b));
  };
  add(Bytes(30, 0xAB), std::nullopt);
  // 8192 - 7 - 4 + 1 = 8182 payload bytes. With 7 bytes of IPv4 address and port and 4 bytes of
  // length and CRLF, the packet would be 8193 bytes, one over the 8192 a buffer holds. Only this
  // packet is dropped; the packets on either side still go.
  add(Bytes(8192 - 7 - 4 + 1, 0xCD), std::nullopt);  // one byte too many for one buffer
  add(text("hi"), common::net::UDPDestination(common::net::IPv4Address(192, 0, 2, 9), 7));
  ASSERT_FALSE(RunCo(io, pw.WriteMultiBuffer(std::move(mb))));
  // The connection header goes ahead of the first packet because this is the ConnWriter's first
  // write.
  EXPECT_EQ(wire->all(), cat({text(kKeyOfPassword), hex("0d0a" "03" "010808080800350d0a"),
                              hex("0108080808003500" "1e0d0a"), Bytes(30, 0xAB),
                              hex("01c000020900070002" "0d0a"), text("hi")}));
  // The largest datagram that fits still goes.
  buf::MultiBuffer big;
  auto b = buf::Buffer::New();
  b->Write(Bytes(8192 - 7 - 4, 0xEE));
  big.push_back(std::move(b));
  ASSERT_FALSE(RunCo(io, pw.WriteMultiBuffer(std::move(big))));
  // The header has already been sent, so this call holds only the packet: 7 + 4 + 8181 = 8192
  // bytes in a single buffer.
  EXPECT_EQ(wire->calls.back().size(), 1u);
  EXPECT_EQ(wire->calls.back()[0].size(), 8192u);
}

// Wraps the scripted pieces so the reader can pull fields that span piece boundaries.
std::shared_ptr<buf::BufferedReader> Reader(std::deque<Bytes> pieces) {
  return std::make_shared<buf::BufferedReader>(std::make_shared<test::ScriptReader>(std::move(pieces)));
}

TEST(TrojanProtocol, PacketReaderSkipsOversizePacketsAndKeepsTheFlow) {
  asio::io_context io;
  // Declares a length equal to the 8193 payload bytes that follow, one over a buffer's size. The
  // reader must consume all of them to stay aligned for the next packet.
  Bytes oversize = cat({hex("01c0000201" "0050" "2001" "0d0a"), Bytes(8193, 0x55)});
  Bytes good = cat({hex("0108080808" "0035" "0005" "0d0a"), text("hello")});
  Bytes empty = hex("01080808080035" "0000" "0d0a");
  // Arriving in pieces that cut across fields.
  Bytes all = cat({oversize, good, empty, good});
  std::deque<Bytes> pieces;
  // 700-byte pieces cut through headers and payloads, so each field read must gather bytes across
  // reads.
  for (size_t at = 0; at < all.size(); at += 700)
    pieces.emplace_back(all.begin() + at, all.begin() + std::min(all.size(), at + 700));
  PacketReader r(Reader(std::move(pieces)), {});
  // The oversize packet produces no result of its own, so the first read already returns the good
  // packet after it.
  auto first = RunCo(io, r.ReadMultiBuffer());
  ASSERT_FALSE(first.err) << first.err.String();
  ASSERT_EQ(first.mb.size(), 1u);
  EXPECT_EQ(first.mb.String(), "hello");
  EXPECT_EQ(*first.mb.front()->UDP, kDns);
  // A zero-length packet reads as an empty result with no error, not as the end of the stream.
  auto second = RunCo(io, r.ReadMultiBuffer());
  EXPECT_FALSE(second.err);
  EXPECT_TRUE(second.mb.IsEmpty());
  EXPECT_EQ(RunCo(io, r.ReadMultiBuffer()).mb.String(), "hello");
  EXPECT_TRUE(buf::IsEof(RunCo(io, r.ReadMultiBuffer()).err));
}

// Each stream arrives as one piece, and every failure must give an error and no buffers. Only the
// error's prefix is compared, since the reader may append a cause. An oversize length with too few
// bytes to skip fails the same way as a short payload.
TEST(TrojanProtocol, PacketReaderFailures) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"unknown address type", hex("0708080808003500050d0a"), "proxy/trojan: failed to read address and port"},
      {"no length", hex("01080808080035"), "proxy/trojan: failed to read payload length"},
      {"no crlf", hex("010808080800350005"), "proxy/trojan: failed to read crlf"},
      {"short payload", cat({hex("01080808080035" "0005" "0d0a"), text("hel")}), "proxy/trojan: failed to read payload"},
      {"short oversize payload", cat({hex("01080808080035" "ffff" "0d0a"), Bytes(9000)}),
       "proxy/trojan: failed to read payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    PacketReader r(Reader({c.bytes}), {});
    auto got = RunCo(io, r.ReadMultiBuffer());
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.String().substr(0, c.error.size()), c.error) << got.err.String();
    EXPECT_TRUE(got.mb.IsEmpty());
  }
}

}  // namespace
}  // namespace vexlo::proxy::trojan
