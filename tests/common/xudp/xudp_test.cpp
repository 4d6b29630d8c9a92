// XUDP and the mux frame layout it shares: frame bytes, size limits, the reader's handling of
// each status, bounds on what the server sends, and global IDs.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/buf/co_test.h"
#include "common/buf/io_errors.h"
#include "common/mux/frame.h"
#include "common/net/address.h"
#include "common/session/session.h"
#include "common/xudp/xudp.h"
#include "support/hex_fixture.h"

namespace vexlo::common::xudp {
namespace {

using testing::Bytes;
using testing::FromHex;

// Serves a fixed byte string to PacketReader at no more than 777 bytes per Read, so frames are
// split across reads and the reader must assemble them. Once every byte is consumed it returns eof
// with zero bytes.
class BytesReader final : public buf::ByteReader {
 public:
  explicit BytesReader(Bytes b) : b_(std::move(b)) {}
  asio::awaitable<buf::IoResult> Read(std::span<uint8_t> p) override {
    if (at_ == b_.size()) co_return buf::IoResult{0, buf::eof()};
    // The 777 cap means the 20006-byte wire in ReaderKeepsLargeDatagramsWhole needs at least 26
    // reads.
    size_t n = std::min({p.size(), b_.size() - at_, size_t{777}});
    std::copy_n(b_.begin() + static_cast<long>(at_), n, p.begin());
    at_ += n;
    co_return buf::IoResult{n, {}};
  }

 private:
  Bytes b_;
  size_t at_ = 0;
};

// Records what PacketWriter writes: calls counts WriteMultiBuffer invocations so a test can tell a
// batch went out in one write, and bytes holds every buffer's contents concatenated.
class CaptureWriter final : public buf::Writer {
 public:
  asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    calls++;
    for (auto* b : mb) bytes.insert(bytes.end(), b->Bytes().begin(), b->Bytes().end());
    co_return Status{};
  }
  int calls = 0;
  Bytes bytes;
};

// Builds a datagram of n bytes holding 0, 1, 2, ..., wrapping at 256 through the uint8_t cast,
// tagged with an optional UDP endpoint; without one the writer frames it for the target it was
// built with.
buf::BufferPtr datagram(size_t n, std::optional<net::Destination> to = std::nullopt) {
  auto b = buf::Buffer::New();
  (void)b->Extend(static_cast<int32_t>(n));
  for (size_t i = 0; i < n; ++i) b->SetByte(static_cast<int32_t>(i), static_cast<uint8_t>(i));
  b->UDP = to;
  return b;
}

// The expected hex shows this ID verbatim as 0102030405060708 in the New frame of a datagram that
// has an endpoint.
const mux::GlobalID kGid = {1, 2, 3, 4, 5, 6, 7, 8};

// Frame: metadata length (2) | session ID (2) | status (1 New, 2 Keep, 3 End, 4 KeepAlive) |
// option (01 data) | [network (01 TCP, 02 UDP) | port (2) | address type | address] |
// [global ID (8), New frames of datagrams with an endpoint] | data length (2) | data.
TEST(Xudp, FrameBytes) {
  auto dns = net::UDPDestination(net::ParseAddress("8.8.8.8"), 53);
  auto other = net::UDPDestination(net::ParseAddress("127.0.0.1"), 9000);
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, std::optional<net::Destination>>> datagrams;
    std::string hex;
  } cases[] = {
      {"first frame names the target and carries the global ID", {{3, dns}},
       "0014" "0000" "01" "01" "02" "0035" "0108080808" "0102030405060708" "0003" "000102"},
      {"first frame without an endpoint has no global ID", {{1, std::nullopt}},
       "000c" "0000" "01" "01" "02" "0035" "0108080808" "0001" "00"},
      {"later frames name their own endpoint", {{1, dns}, {2, other}, {1, std::nullopt}},
       "0014" "0000" "01" "01" "02" "0035" "0108080808" "0102030405060708" "0001" "00"
       "000c" "0000" "02" "01" "02" "2328" "017f000001" "0002" "0001"
       "0004" "0000" "02" "01" "0001" "00"},
      {"7526 bytes is the largest datagram framed", {{7527, dns}, {0, dns}}, ""},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto capture = std::make_shared<CaptureWriter>();
    // A fresh writer per case, since only a writer's first frame is New (status 01) and carries
    // the target; the later frames in the third case are Keep (status 02).
    PacketWriter w(capture, dns, kGid);
    buf::MultiBuffer mb;
    for (const auto& [n, to] : c.datagrams) mb.push_back(datagram(n, to));
    // The write reports success even in the oversized case.
    ASSERT_FALSE(testing::RunCo(io, w.WriteMultiBuffer(std::move(mb)))) << c.name;
    EXPECT_EQ(capture->bytes, FromHex(c.hex)) << c.name;
    // An empty expected hex means nothing was written: the 7527-byte datagram and the 0-byte one
    // after it both produce no frame and no write call.
    EXPECT_EQ(capture->calls, c.hex.empty() ? 0 : 1) << c.name;
  }
  auto capture = std::make_shared<CaptureWriter>();
  PacketWriter w(capture, dns, kGid);
  buf::MultiBuffer mb;
  mb.push_back(datagram(7526, dns));
  ASSERT_FALSE(testing::RunCo(io, w.WriteMultiBuffer(std::move(mb))));
  // 2 (metadata length) + 20 (metadata 0x0014: session 2, status 1, option 1, network 1, port 2,
  // address type 1, IPv4 4, global ID 8) + 2 (data length) + 7526 = 7550, so the largest datagram
  // is framed whole.
  EXPECT_EQ(capture->bytes.size(), 2u + 20u + 2u + 7526u);
}

TEST(Xudp, FrameMetadataOfAMuxSession) {
  mux::FrameMetadata m;
  m.target = net::TCPDestination(net::DomainAddress("example.com"), 443);
  m.session_id = 1;
  m.option = mux::kOptionData;
  auto b = buf::Buffer::New();
  // No global ID is passed, so none is written after the address.
  ASSERT_FALSE(m.WriteTo(*b, std::nullopt));
  EXPECT_EQ(Bytes(b->Bytes().begin(), b->Bytes().end()),
            FromHex("0014" "0001" "01" "01" "01" "01bb" "020b" "6578616d706c652e636f6d"));
  // Parse is given the bytes after the 2-byte length prefix and must give back the same target and
  // session ID.
  auto back = mux::FrameMetadata::Parse(b->BytesFrom(2));
  ASSERT_TRUE(back.ok()) << back.error().String();
  EXPECT_EQ(back->target, m.target);
  EXPECT_EQ(back->session_id, 1);
}

// What the reader makes of each kind of frame from the server.
TEST(Xudp, ReaderFrames) {
  auto from = net::UDPDestination(net::ParseAddress("127.0.0.1"), 9000);
  struct Case {
    const char* name;
    std::string hex;
    std::vector<size_t> packets;  // sizes read before the end
    std::string end;              // "" : end of stream
    bool with_source = false;
  } cases[] = {
      {"keep naming its source", "000c0000020102" "2328017f000001" "0002" "abcd", {2}, "", true},
      {"keep without source, then keep-alive with data skipped", "000400000201" "0001" "aa" "000400000401" "0001" "bb"
       "000400000201" "0003" "aabbcc", {1, 3}, ""},
      {"frames without data are skipped", "000400000200" "000400000201" "0001" "aa", {1}, ""},
      {"zero-length data is skipped", "000400000201" "0000" "000400000201" "0001" "aa", {1}, ""},
      {"end closes the flow", "000400000300" "000400000201" "0001" "aa", {}, ""},
      {"new from the server closes the flow", "000400000101", {}, ""},
      {"metadata shorter than 4 closes the flow", "0003000000", {}, ""},
      {"metadata longer than 512 is refused", "0201", {}, "invalid metalen 513"},
      {"only 02 after the option names a source", "000c0000020107" "2328017f000001" "0002" "abcd", {2}, ""},
      {"bad address type", "000c0000020102" "2328097f000001" "0002" "abcd", {}, "failed to parse address and port"},
      {"truncated data", "000400000201" "0005" "aa", {}, "unexpected EOF"},
  };
  asio::io_context io;
  // From the cases: Keep frames with data yield datagrams, while KeepAlive data, frames without
  // the data option and zero-length data are skipped. End, a New from the server, or metadata
  // shorter than 4 end the flow with EOF, and metadata longer than 512 is an error.
  for (const auto& c : cases) {
    PacketReader r(std::make_shared<BytesReader>(FromHex(c.hex)));
    std::vector<size_t> got;
    Error end;
    // At most 10 reads per case; every case ends well before that, so the cap only stops a reader
    // that never ends.
    for (int i = 0; i < 10; ++i) {
      auto rr = testing::RunCo(io, r.ReadMultiBuffer());
      // Any error ends the case; the datagrams gathered so far are compared with c.packets and the
      // error with c.end.
      if (rr.err) {
        end = rr.err;
        break;
      }
      // Each successful read delivers exactly one datagram buffer.
      ASSERT_EQ(rr.mb.size(), 1u) << c.name;
      got.push_back(static_cast<size_t>(rr.mb.Len()));
      if (c.with_source) {
        // Only the first case is checked for a source address; the case with option byte 07 shows
        // that an address there is not taken as a source.
        EXPECT_EQ(rr.mb.front()->UDP, from) << c.name;
      }
    }
    EXPECT_EQ(got, c.packets) << c.name;
    if (c.end.empty()) {
      // An empty c.end means the flow must end with EOF rather than another error.
      EXPECT_TRUE(buf::IsEof(end)) << c.name << ": " << end.String();
    } else {
      EXPECT_NE(end.String().find(c.end), std::string::npos) << c.name << ": " << end.String();
    }
  }
}

// A datagram above 8192 bytes from the server arrives in one buffer.
TEST(Xudp, ReaderKeepsLargeDatagramsWhole) {
  // A Keep frame with data whose data length 0x4e20 is 20000, followed by 20000 bytes of 0x42.
  Bytes wire = FromHex("000400000201" "4e20");
  wire.resize(wire.size() + 20000, 0x42);
  asio::io_context io;
  PacketReader r(std::make_shared<BytesReader>(wire));
  auto rr = testing::RunCo(io, r.ReadMultiBuffer());
  ASSERT_FALSE(rr.err) << rr.err.String();
  ASSERT_EQ(rr.mb.size(), 1u);
  // 20000 is above 8192, yet the datagram comes back as one buffer of its full length.
  EXPECT_EQ(rr.mb.Len(), 20000);
}

TEST(Xudp, GlobalID) {
  session::Inbound socks;
  socks.Name = "socks";
  socks.Source = net::UDPDestination(net::ParseAddress("10.0.0.2"), 50000);
  session::Inbound other_source = socks;
  other_source.Source.port = 50001;
  session::Inbound tcp = socks;
  tcp.Source.network = net::Network::TCP;
  session::Inbound http = socks;
  http.Name = "http";

  const mux::GlobalID zero{};
  // A nonzero ID appears only when the first argument is true, the inbound is not null, its source
  // is UDP, and for the inbound named socks here; the one named http gets zero.
  auto id = GetGlobalID(true, &socks);
  EXPECT_NE(id, zero);
  // The same source gives the same ID on every call.
  EXPECT_EQ(GetGlobalID(true, &socks), id) << "stable for one source";
  // The port is part of the identity: 50000 and 50001 give different IDs.
  EXPECT_NE(GetGlobalID(true, &other_source), id);
  EXPECT_EQ(GetGlobalID(false, &socks), zero) << "full cone off";
  EXPECT_EQ(GetGlobalID(true, &tcp), zero) << "not a UDP source";
  EXPECT_EQ(GetGlobalID(true, &http), zero) << "an inbound that does not keep sources";
  EXPECT_EQ(GetGlobalID(true, nullptr), zero);
}

}  // namespace
}  // namespace vexlo::common::xudp
