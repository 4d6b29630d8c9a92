/*
 * Frames UDP datagrams over one stream. The writer first sends, once and only for versions other
 * than 1, a zero byte and the SOCKS-form target. It then sends each datagram as its endpoint,
 * written with this file's own family bytes, a 2-byte big-endian length and the payload. The
 * reader turns the same frames back into one buffer per read, tagged with its UDP source.
 */
#include "proxy/shadowsocks_2022/uot.h"

#include <algorithm>

#include "common/buf/reader.h"
#include "common/errors/logging.h"
#include "common/protocol/address_parser.h"

namespace vexlo::proxy::shadowsocks_2022 {

namespace {

constexpr std::string_view kPackage = "proxy/shadowsocks_2022";
namespace buf = common::buf;
using common::net::AddressFamily;
using common::protocol::AddressParser;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// The endpoint parser uses family bytes 0, 1 and 2 rather than the SOCKS ones; the function-local
// static builds it once, on first use.
const AddressParser& UotAddress() {
  static const AddressParser p = [] {
    AddressParser a;
    a.AddressFamilyByte(0x00, AddressFamily::IPv4).AddressFamilyByte(0x01, AddressFamily::IPv6)
        .AddressFamilyByte(0x02, AddressFamily::Domain);
    return a;
  }();
  return p;
}

}  // namespace

// Versions 0 and 2 use the v2 marker name and every other version uses the v1 name, always on port
// 0.
common::net::Destination UotMarker(uint32_t version) {
  return common::net::TCPDestination(
      common::net::DomainAddress(std::string(version == 0 || version == 2 ? kUotMarkerV2 : kUotMarkerV1)), 0);
}

Status UotWriter::Check(uint32_t version) {
  // Only versions 0, 1 and 2 pass.
  if (version > 2) return err("unknown protocol version: " + std::to_string(version));
  return {};
}

asio::awaitable<Status> UotWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  // The request goes out on the first call only, even when that call carries no datagram, because
  // `out` is then not empty.
  if (request_) {
    request_ = false;
    buf::BufferPtr r = buf::Buffer::New();
    (void)r->WriteByte(0);
    if (auto e = AddressParser::socks().WriteAddressPort(*r, target_.address, target_.port))
      co_return err("failed to write request").Base(e);
    out.push_back(std::move(r));
  }
  while (mb.size() > 0) {
    buf::BufferPtr b = mb.pop_front();
    // A zero-length datagram is never framed.
    if (b->IsEmpty()) continue;
    // A buffer's own UDP destination wins; without one, the datagram goes to the connection's
    // target.
    const common::net::Destination& dest = b->UDP ? *b->UDP : target_;
    buf::BufferPtr h = buf::Buffer::New();
    // An endpoint the parser cannot write drops only this datagram, with a log line; the other
    // datagrams in the batch still go out.
    if (auto e = UotAddress().WriteAddressPort(*h, dest.address, dest.port)) {
      common::errors::LogInfoInner(log_, kPackage, e, "dropping a datagram to ", dest.String());
      continue;
    }
    // High byte first: 1300 bytes (0x514) becomes 0x05 0x14.
    const uint8_t len[2] = {static_cast<uint8_t>(b->Len() >> 8), static_cast<uint8_t>(b->Len())};
    h->Write(len);
    out.push_back(std::move(h));
    out.push_back(std::move(b));
  }
  // With nothing framed, the underlying writer is not called at all.
  if (out.IsEmpty()) co_return Status{};
  co_return co_await w_->WriteMultiBuffer(std::move(out));
}

asio::awaitable<buf::ReadResult> UotReader::ReadMultiBuffer() {
  for (;;) {
    // Each frame starts with the endpoint, and any failure to read it ends the stream.
    auto ap = co_await UotAddress().ReadAddressPort(nullptr, r_);
    if (!ap) co_return buf::ReadResult{{}, err("failed to read packet address").Base(ap.error())};
    buf::BufferPtr b = buf::Buffer::New();
    if (auto e = co_await buf::ReadFullFrom(r_, b.get(), 2))
      co_return buf::ReadResult{{}, err("failed to read packet length").Base(e)};
    // The two length bytes 0x01 0x00 give 256.
    const int32_t length = (b->Byte(0) << 8) | b->Byte(1);
    b->Clear();
    // A datagram larger than one buffer is read and discarded in pieces of at most the buffer's
    // capacity. This keeps the stream aligned on the next frame, which the loop then reads.
    if (length > b->Cap()) {
      common::errors::LogInfo(log_, kPackage, "dropping a datagram of ", length, " bytes from the server");
      for (int32_t left = length; left > 0;) {
        b->Clear();
        const int32_t n = std::min(left, b->Cap());
        if (auto e = co_await buf::ReadFullFrom(r_, b.get(), n))
          co_return buf::ReadResult{{}, err("failed to read packet").Base(e)};
        left -= n;
      }
      continue;
    }
    // A zero-length datagram comes back as an empty buffer that still carries its source.
    if (length > 0)
      if (auto e = co_await buf::ReadFullFrom(r_, b.get(), length))
        co_return buf::ReadResult{{}, err("failed to read packet").Base(e)};
    b->UDP = common::net::UDPDestination(ap->address, ap->port);
    buf::ReadResult out;
    out.mb.push_back(std::move(b));
    co_return out;
  }
}

}  // namespace vexlo::proxy::shadowsocks_2022
