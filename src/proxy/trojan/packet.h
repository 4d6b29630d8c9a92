#pragma once
// Trojan UDP packets, both ways after the request header: the datagram's endpoint (as in the
// header), its length, CRLF, then the datagram.
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>

#include "common/buf/buffered_reader.h"
#include "common/buf/io.h"
#include "common/net/destination.h"
#include "common/value_context.h"

namespace vexlo::proxy::trojan {

// The largest datagram payload a packet may announce.
inline constexpr int32_t kMaxPacketPayload = 8192;

// Appends one UDP packet (endpoint, length, CRLF, payload) to `out`; "buffer is full" when it
// does not fit, leaving `out` as it was.
Status WritePacket(common::buf::Buffer& out, const common::net::Destination& dest, std::span<const uint8_t> payload);

// One packet per datagram, addressed to the datagram's own endpoint or else to the target. A
// datagram too large for one packet is dropped alone (logged), the flow goes on.
class PacketWriter final : public common::buf::Writer {
 public:
  PacketWriter(std::shared_ptr<common::buf::Writer> w, common::net::Destination target, common::ValueContext log)
      : w_(std::move(w)), target_(std::move(target)), log_(std::move(log)) {}
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<common::buf::Writer> w_;
  common::net::Destination target_;
  common::ValueContext log_;
};

// Reads one packet per call; each buffer carries the packet's endpoint. A packet announcing
// more than 8192 bytes is skipped (its bytes are read and dropped) and the next one is read.
class PacketReader final : public common::buf::Reader {
 public:
  PacketReader(std::shared_ptr<common::buf::BufferedReader> r, common::ValueContext log)
      : r_(std::move(r)), log_(std::move(log)) {}
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<common::buf::BufferedReader> r_;
  common::ValueContext log_;
};

}  // namespace vexlo::proxy::trojan
