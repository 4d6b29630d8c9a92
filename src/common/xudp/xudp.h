#pragma once
// XUDP: one UDP flow carried over one tunnel connection as mux frames of session 0. The first
// frame opens the flow towards its first target and carries the flow's global ID (which lets
// the server keep one outgoing socket for the same client source); later frames name their
// own endpoint, so one flow reaches any number of destinations (full cone).
#include <array>
#include <cstdint>
#include <memory>

#include "common/buf/io.h"
#include "common/mux/frame.h"
#include "common/net/destination.h"
#include "common/result.h"

namespace vexlo::common::session {
struct Inbound;
}

namespace vexlo::common::xudp {

// Datagrams longer than 8192 - 666 bytes are not framed.
inline constexpr int32_t kMaxPayload = 8192 - 666;

// The key of the global IDs: random per process, or the 32 bytes of the setting
// fenk.xudp.basekey (base64url without padding); a value that is not 32 bytes is the error
// "fenk.xudp.basekey: invalid value (BaseKey must be 32 bytes): " + value + " len " + length.
Result<std::array<uint8_t, 32>> BaseKey();

// The flow's global ID: zero unless `cone` is on and the flow came over UDP through one of the
// inbounds that keep client sources (dokodemo-door, socks, shadowsocks, tun, wireguard); then a
// keyed hash of the source's text form ("udp:10.0.0.2:50000"), stable while the key lasts.
mux::GlobalID GetGlobalID(bool cone, const session::Inbound* inbound);

class PacketWriter final : public buf::Writer {
 public:
  PacketWriter(std::shared_ptr<buf::Writer> w, net::Destination dest, mux::GlobalID id)
      : w_(std::move(w)), dest_(std::move(dest)), id_(id) {}
  // Each datagram becomes one frame (metadata, then the datagram in its own buffer); empty and
  // oversized datagrams are dropped; all frames leave in one write.
  asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<buf::Writer> w_;
  net::Destination dest_;  // network UDP until the first frame has been sent
  mux::GlobalID id_;
};

// One datagram per read, its source (when the frame names one) in the buffer's UDP field.
// Keep-alive frames are skipped; any status other than Keep and KeepAlive, or a metadata length
// below 4, ends the flow.
class PacketReader final : public buf::Reader {
 public:
  explicit PacketReader(std::shared_ptr<buf::ByteReader> r) : r_(std::move(r)) {}
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<buf::ByteReader> r_;
};

}  // namespace vexlo::common::xudp
