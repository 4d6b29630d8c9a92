// The VLESS wire codec: request header bytes, response header parsing over fragmented input,
// and the 2-byte length framing of datagrams.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/buf/buffered_reader.h"
#include "common/buf/co_test.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/net/address.h"
#include "proxy/vless/account.h"
#include "proxy/vless/encoding/encoding.h"
#include "support/hex_fixture.h"

namespace vexlo::proxy::vless::encoding {
namespace {

using common::protocol::RequestCommand;
using testing::Bytes;
using testing::FromHex;
namespace buf = common::buf;

// A byte source that hands out the given pieces one read at a time, then end of stream.
class PieceReader final : public buf::ByteReader {
 public:
  explicit PieceReader(std::vector<Bytes> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<buf::IoResult> Read(std::span<uint8_t> p) override {
    while (next_ < pieces_.size() && at_ == pieces_[next_].size()) next_++, at_ = 0;
    if (next_ == pieces_.size()) co_return buf::IoResult{0, buf::eof()};
    size_t n = std::min(p.size(), pieces_[next_].size() - at_);
    std::copy_n(pieces_[next_].begin() + static_cast<long>(at_), n, p.begin());
    at_ += n;
    co_return buf::IoResult{n, {}};
  }

 private:
  std::vector<Bytes> pieces_;
  size_t next_ = 0, at_ = 0;
};

// Bytes split into pieces of `step` bytes (0: one piece).
std::vector<Bytes> split(const Bytes& b, size_t step) {
  if (step == 0) return {b};
  std::vector<Bytes> out;
  for (size_t i = 0; i < b.size(); i += step) out.emplace_back(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(std::min(b.size(), i + step)));
  return out;
}

// Collects what is written: each call's buffers, in order.
class CaptureWriter final : public buf::Writer {
 public:
  asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    calls++;
    for (auto* b : mb) buffers.emplace_back(b->Bytes().begin(), b->Bytes().end());
    co_return Status{};
  }
  int calls = 0;
  std::vector<Bytes> buffers;
};

std::shared_ptr<common::protocol::MemoryUser> user() {
  auto a = std::make_shared<MemoryAccount>();
  for (int i = 0; i < 16; ++i) a->id.bytes[i] = static_cast<uint8_t>(i * 0x11);
  auto u = std::make_shared<common::protocol::MemoryUser>();
  u->Account = a;
  return u;
}

constexpr const char* kID = "00112233445566778899aabbccddeeff";

// Request header layout: version 00 | 16 ID bytes | addons length L | L addons bytes | command |
// port (2, big-endian) | address type (01 IPv4, 02 domain, 03 IPv6) | address. Mux and reverse
// commands end after the command byte. With the Vision flow the addons are 0a 10 (field 1,
// 16 bytes) and the flow text.
TEST(VlessEncoding, RequestHeaderBytes) {
  struct Case {
    const char* name;
    RequestCommand command;
    common::net::Address address;
    uint16_t port;
    std::string flow;
    std::string hex;
  } cases[] = {
      {"vision tcp", RequestCommand::TCP, common::net::DomainAddress("example.com"), 443, "mirt-dobb-vision",
       std::string("00") + kID + "12" + "0a10" + "6d6972742d646f62622d766973696f6e" + "01" + "01bb" + "020b" +
           "6578616d706c652e636f6d"},
      {"tcp no flow", RequestCommand::TCP, common::net::DomainAddress("example.com"), 443, "",
       std::string("00") + kID + "00" + "01" + "01bb" + "020b" + "6578616d706c652e636f6d"},
      {"mux", RequestCommand::Mux, common::net::DomainAddress("v1.mux.cool"), 0, "", std::string("00") + kID + "0003"},
      {"udp ipv4", RequestCommand::UDP, common::net::ParseAddress("8.8.8.8"), 53, "",
       std::string("00") + kID + "00" + "02" + "0035" + "01" + "08080808"},
      {"tcp ipv6", RequestCommand::TCP, common::net::ParseAddress("::1"), 80, "",
       std::string("00") + kID + "00" + "01" + "0050" + "03" + "00000000000000000000000000000001"},
      // Only the Vision flow itself is carried; anything else sends no addons.
      {"other flow", RequestCommand::TCP, common::net::ParseAddress("127.0.0.1"), 1, "xtls-other",
       std::string("00") + kID + "00" + "01" + "0001" + "01" + "7f000001"},
  };
  for (const auto& c : cases) {
    common::protocol::RequestHeader h;
    h.Command = c.command;
    h.Address = c.address;
    h.Port = c.port;
    h.User = user();
    auto b = buf::Buffer::New();
    ASSERT_FALSE(EncodeRequestHeader(*b, h, Addons{c.flow, ""})) << c.name;
    EXPECT_EQ(Bytes(b->Bytes().begin(), b->Bytes().end()), FromHex(c.hex)) << c.name;
  }
}

TEST(VlessEncoding, ResponseHeader) {
  struct Case {
    std::string hex;
    std::string error;  // empty: parsed; the rest of the input is the body
    std::string flow;
  } cases[] = {
      {"0000" "68656c6c6f", "", ""},
      {"0012" "0a106d6972742d646f62622d766973696f6e" "ff", "", "mirt-dobb-vision"},
      // Unknown fields of every wire type are skipped.
      {"000c" "1801" "2d01020304" "1203616263" "ff", "", ""},
      {"0100", "unexpected response version. Expecting 0 but actually 1", ""},
      {"", "failed to read response version", ""},
      {"00", "failed to read addons protobuf length", ""},
      {"0005" "0a0361", "failed to read addons protobuf value", ""},
      {"0003" "0a0561", "failed to unmarshal addons protobuf value", ""},
      {"0002" "ffff", "failed to unmarshal addons protobuf value", ""},
      {"0001" "07", "failed to unmarshal addons protobuf value", ""},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    for (size_t step : {0, 1, 3}) {
      Bytes in = FromHex(c.hex);
      auto r = std::make_shared<buf::BufferedReader>(std::make_shared<buf::SingleReader>(
          std::make_shared<PieceReader>(split(in, step))));
      common::protocol::RequestHeader h;
      auto got = testing::RunCo(io, DecodeResponseHeader(r, h));
      if (!c.error.empty()) {
        ASSERT_FALSE(got.ok()) << c.hex;
        EXPECT_NE(got.error().String().find(c.error), std::string::npos) << c.hex << ": " << got.error().String();
        continue;
      }
      ASSERT_TRUE(got.ok()) << c.hex << ": " << got.error().String();
      EXPECT_EQ(got->flow, c.flow);
      auto rest = testing::RunCo(io, buf::ReadAllToBytes(r));
      ASSERT_TRUE(rest.ok());
      size_t header = 2 + in[1];
      EXPECT_EQ(*rest, Bytes(in.begin() + static_cast<long>(header), in.end())) << c.hex << " step " << step;
    }
  }
}

// Datagrams of 8190 bytes and less are framed (8192 on the wire, one buffer each); empty ones
// and longer ones are dropped; a write with nothing left writes nothing.
TEST(VlessEncoding, LengthFramedDatagramsUp) {
  struct Case {
    std::vector<int> sizes;
    std::vector<int> framed;
  } cases[] = {{{1, 8190}, {1, 8190}}, {{0, 8191, 5}, {5}}, {{8191}, {}}, {{0}, {}}};
  asio::io_context io;
  for (const auto& c : cases) {
    auto capture = std::make_shared<CaptureWriter>();
    MultiLengthPacketWriter w(capture);
    buf::MultiBuffer mb;
    for (int n : c.sizes) {
      auto b = n <= buf::kSize ? buf::Buffer::New() : buf::Buffer::NewWithSize(static_cast<size_t>(n));
      ASSERT_TRUE(b->Extend(n).ok());
      b->SetByte(0, 0xAB);
      mb.push_back(std::move(b));
    }
    ASSERT_FALSE(testing::RunCo(io, w.WriteMultiBuffer(std::move(mb))));
    EXPECT_EQ(capture->calls, c.framed.empty() ? 0 : 1);
    ASSERT_EQ(capture->buffers.size(), c.framed.size());
    for (size_t i = 0; i < c.framed.size(); ++i) {
      const Bytes& f = capture->buffers[i];
      ASSERT_EQ(f.size(), static_cast<size_t>(c.framed[i] + 2));
      EXPECT_EQ((f[0] << 8) | f[1], c.framed[i]);
      EXPECT_EQ(f[2], 0xAB);
    }
  }
}

// Each read gives one datagram in one buffer, also beyond 8192 bytes.
TEST(VlessEncoding, LengthFramedDatagramsDown) {
  struct Case {
    Bytes wire;
    std::vector<size_t> datagrams;  // sizes read, in order, before the end
    std::string error;              // how the stream ends ("" for a clean end)
  };
  auto frame = [](size_t n) {
    Bytes f = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    f.resize(n + 2, 0x5A);
    return f;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Case cases[] = {
      {cat({frame(3), frame(8192), frame(9000), frame(65535)}), {3, 8192, 9000, 65535}, ""},
      {cat({frame(0), frame(1)}), {0, 1}, ""},
      {Bytes{0x00, 0x05, 0x01}, {}, "failed to read packet payload"},
      {Bytes{0x00}, {}, "failed to read packet length"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    LengthPacketReader r(std::make_shared<PieceReader>(split(c.wire, 1000)));
    std::vector<size_t> got;
    Error end;
    for (int i = 0; i < 10 && !end; ++i) {
      auto rr = testing::RunCo(io, r.ReadMultiBuffer());
      end = rr.err;
      if (rr.err) break;
      ASSERT_LE(rr.mb.size(), 1u);
      got.push_back(static_cast<size_t>(rr.mb.Len()));
    }
    EXPECT_EQ(got, c.datagrams);
    if (c.error.empty())
      EXPECT_TRUE(buf::IsEof(end)) << end.String();
    else
      EXPECT_NE(end.String().find(c.error), std::string::npos) << end.String();
  }
}

}  // namespace
}  // namespace vexlo::proxy::vless::encoding
