/*
 * Frames Trojan UDP traffic. WritePacket appends one frame to a buffer. PacketWriter turns each
 * datagram buffer into its own frame and passes the batch to the inner writer in one call.
 * PacketReader parses one frame per call from a buffered reader and tags the payload with the
 * frame's endpoint. It skips frames that announce an oversize payload, reading past their bytes so
 * the next frame stays aligned.
 */
#include "proxy/trojan/packet.h"

#include "common/buf/reader.h"
#include "common/errors/logging.h"
#include "common/protocol/address_parser.h"

namespace vexlo::proxy::trojan {

namespace {

constexpr std::string_view kPackage = "proxy/trojan";
namespace buf = common::buf;
using common::protocol::AddressParser;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

}  // namespace

Status WritePacket(buf::Buffer& out, const common::net::Destination& dest, std::span<const uint8_t> payload) {
  // `mark` is the length before this packet; undo cuts the buffer back to it, so a partly written
  // packet never remains.
  const int32_t mark = out.Len();
  auto undo = [&](Error e) {
    (void)out.Resize(0, mark);
    return e;
  };
  if (auto e = AddressParser::socks().WriteAddressPort(out, dest.address, dest.port)) return undo(e);
  // Four bytes are needed for the length and CRLF, plus the payload itself.
  if (static_cast<size_t>(out.Available()) < 4 + payload.size()) return undo(Error::New("common/buf", "buffer is full"));
  // The length is two big-endian bytes: a 300-byte payload gives 0x01 0x2C, then CR LF.
  const uint8_t len[4] = {static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size()), 0x0D, 0x0A};
  out.Write(len);
  out.Write(payload);
  return {};
}

asio::awaitable<Status> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer packets;
  while (mb.size() > 0) {
    buf::BufferPtr b = mb.pop_front();
    // Empty buffers produce no frame.
    if (b->IsEmpty()) continue;
    // A datagram's own UDP endpoint wins; without one, the frame goes to the session target.
    const common::net::Destination& dest = b->UDP ? *b->UDP : target_;
    buf::BufferPtr p = buf::Buffer::New();
    // A datagram that does not fit one buffer is logged and dropped alone; the other datagrams in
    // the batch still go out.
    if (auto e = WritePacket(*p, dest, b->Bytes())) {
      common::errors::LogInfoInner(log_, kPackage, e, "dropping a datagram of ", b->Len(), " bytes to ",
                                   dest.String());
      continue;
    }
    packets.push_back(std::move(p));
  }
  // If every datagram was dropped or empty, the inner writer is not called.
  if (packets.IsEmpty()) co_return Status{};
  co_return co_await w_->WriteMultiBuffer(std::move(packets));
}

asio::awaitable<buf::ReadResult> PacketReader::ReadMultiBuffer() {
  for (;;) {
    auto ap = co_await AddressParser::socks().ReadAddressPort(nullptr, r_);
    if (!ap) co_return buf::ReadResult{{}, err("failed to read address and port").Base(ap.error())};
    uint8_t head[4];
    // A read may return fewer bytes than asked for, so the loop continues until all four bytes are
    // in.
    for (size_t got = 0; got < sizeof head;) {
      auto io = co_await r_->Read(std::span<uint8_t>(head + got, sizeof head - got));
      // Fewer than two bytes means the length itself was cut; otherwise the failure was in the
      // CRLF.
      if (io.err) co_return buf::ReadResult{{}, err(got < 2 ? "failed to read payload length" : "failed to read crlf").Base(io.err)};
      got += io.n;
    }
    // Big-endian: head bytes 0x01 0x2C give 300.
    const int32_t length = (head[0] << 8) | head[1];
    if (length > kMaxPacketPayload) {
      // Oversize: this packet is lost, the framing is not.
      common::errors::LogInfoInner(log_, kPackage, err("oversize payload"), "dropping a datagram of ", length,
                                   " bytes from the server");
      buf::BufferPtr sink = buf::Buffer::New();
      // The oversize payload is read in chunks no larger than the sink's capacity, so no buffer
      // has to hold it whole.
      for (int32_t left = length; left > 0;) {
        sink->Clear();
        const int32_t n = std::min(left, sink->Cap());
        if (auto e = co_await buf::ReadFullFrom(r_, sink.get(), n))
          co_return buf::ReadResult{{}, err("failed to read payload").Base(e)};
        left -= n;
      }
      continue;
    }
    buf::ReadResult out;
    // A zero-length frame returns an empty result with no error, and its endpoint is not kept.
    if (length == 0) co_return out;
    buf::BufferPtr b = buf::Buffer::New();
    if (auto e = co_await buf::ReadFullFrom(r_, b.get(), length))
      co_return buf::ReadResult{{}, err("failed to read payload").Base(e)};
    b->UDP = common::net::UDPDestination(ap->address, ap->port);
    out.mb.push_back(std::move(b));
    co_return out;
  }
}

}  // namespace vexlo::proxy::trojan
