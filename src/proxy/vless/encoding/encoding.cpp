/*
 * Implements the VLESS header codec and the UDP length framing on top of the project's Buffer and
 * reader types. Request encoding appends to a buffer the caller supplies. Response decoding reads
 * the version byte and then goes through DecodeHeaderAddons, which hands the addons bytes to
 * ParseAddons. MultiLengthPacketWriter and LengthPacketReader are the two halves of the 2-byte
 * length framing, each wrapping a writer or byte reader that it holds for its lifetime.
 */
#include "proxy/vless/encoding/encoding.h"

#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/protocol/address_parser.h"
#include "proxy/vless/account.h"

namespace vexlo::proxy::vless::encoding {

namespace {

constexpr std::string_view kPackage = "proxy/vless/encoding";
namespace buf = common::buf;
using common::protocol::RequestCommand;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

}  // namespace

Status EncodeHeaderAddons(buf::Buffer& b, const Addons& a) {
  // For a non-Vision flow only the zero byte is sent, and the peer's DecodeHeaderAddons then
  // returns an empty Addons without parsing anything.
  if (a.flow != kFlowVision) return b.WriteByte(0);
  std::string bytes = SerializeAddons(a);
  // The one-byte length comes first and the record follows, which is exactly what
  // DecodeHeaderAddons reads back.
  if (auto st = b.WriteByte(static_cast<uint8_t>(bytes.size()))) return st;
  Error e;
  b.Write(bytes, &e);
  return e;
}

Status EncodeRequestHeader(buf::Buffer& b, const common::protocol::RequestHeader& h, const Addons& a) {
  // A missing user and an account of another kind give the same error, and nothing has been
  // written to `b` when it is returned.
  const auto* account = h.User ? dynamic_cast<const MemoryAccount*>(h.User->Account.get()) : nullptr;
  if (!account) return err("user account is not a VLESS account");
  if (auto st = b.WriteByte(h.Version)) return st;
  Error e;
  b.Write(std::span<const uint8_t>(account->id.bytes), &e);
  if (e) return e;
  if (auto st = EncodeHeaderAddons(b, a)) return err("failed to encode request header addons").Base(st);
  if (auto st = b.WriteByte(static_cast<uint8_t>(h.Command))) return st;
  if (h.Command != RequestCommand::Mux && h.Command != RequestCommand::Rvs)
    if (auto st = common::protocol::AddressParser::vless().WriteAddressPort(b, h.Address, h.Port))
      return err("failed to write address and port").Base(st);
  return {};
}

asio::awaitable<Result<Addons>> DecodeHeaderAddons(std::shared_ptr<buf::ByteReader> r) {
  auto b = buf::Buffer::New();
  if (auto st = co_await buf::ReadFullFrom(r, b.get(), 1)) co_return err("failed to read addons protobuf length").Base(st);
  // A value of 0 means there is no record; any value from 1 to 255 is the number of record bytes
  // that follow.
  int32_t n = b->Byte(0);
  if (n == 0) co_return Addons{};
  // The length byte is dropped so that Bytes() below holds only the record handed to ParseAddons.
  b->Clear();
  if (auto st = co_await buf::ReadFullFrom(r, b.get(), n)) co_return err("failed to read addons protobuf value").Base(st);
  co_return ParseAddons(b->Bytes());
}

asio::awaitable<Result<Addons>> DecodeResponseHeader(std::shared_ptr<buf::ByteReader> r,
                                                     const common::protocol::RequestHeader& request) {
  auto b = buf::Buffer::New();
  if (auto st = co_await buf::ReadFullFrom(r, b.get(), 1)) co_return err("failed to read response version").Base(st);
  // Only the version is checked here, and a mismatch stops decoding before the addons are read.
  if (b->Byte(0) != request.Version)
    co_return err("unexpected response version. Expecting " + std::to_string(request.Version) + " but actually " +
                  std::to_string(b->Byte(0)));
  // The one-byte buffer is released before DecodeHeaderAddons allocates its own.
  b.reset();
  auto addons = co_await DecodeHeaderAddons(r);
  if (!addons) co_return err("failed to decode response header addons").Base(addons.error());
  co_return addons;
}

asio::awaitable<Status> MultiLengthPacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  for (auto* b : mb) {
    int32_t n = b->Len();
    // A datagram whose frame (length plus 2) would not fit in one buffer is skipped; 8190 bytes is
    // the largest kept.
    if (n == 0 || n + 2 > buf::kSize) continue;
    auto f = buf::Buffer::New();
    // The length is written big-endian, so a 1000-byte datagram is prefixed with 0x03 0xE8.
    uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    f->Write(len);
    f->Write(b->Bytes());
    out.push_back(std::move(f));
  }
  mb.release();
  // If every datagram was dropped, nothing reaches the inner writer and success is returned.
  if (out.size() == 0) co_return Status{};
  co_return co_await w_->WriteMultiBuffer(std::move(out));
}

asio::awaitable<buf::ReadResult> LengthPacketReader::ReadMultiBuffer() {
  buf::ReadResult out;
  auto head = buf::Buffer::New();
  if (auto st = co_await buf::ReadFullFrom(r_, head.get(), 2)) {
    // End of stream is passed through unwrapped so that callers can still recognise it as EOF.
    out.err = buf::IsEof(st) ? st : err("failed to read packet length").Base(st);
    co_return out;
  }
  // The two bytes form a big-endian length from 0 to 65535.
  int32_t n = head->Byte(0) << 8 | head->Byte(1);
  // A zero length ends this read with an empty list and no error.
  if (n == 0) co_return out;
  // One datagram stays one buffer, whatever its size.
  auto b = n <= buf::kSize ? std::move(head) : buf::Buffer::NewWithSize(static_cast<size_t>(n));
  // When the head buffer is reused, Clear removes the two length bytes so the payload starts at
  // index 0.
  b->Clear();
  if (auto st = co_await buf::ReadFullFrom(r_, b.get(), n)) {
    out.err = err("failed to read packet payload").Base(st);
    co_return out;
  }
  out.mb.push_back(std::move(b));
  co_return out;
}

}  // namespace vexlo::proxy::vless::encoding
