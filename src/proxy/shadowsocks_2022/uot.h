#pragma once
// UDP over a Shadowsocks 2022 TCP stream: the stream goes to a marker name, and each datagram
// is framed with its endpoint (type 0 IPv4, 1 IPv6, 2 domain) and a 2-byte length. Version 2
// first sends a request: one byte 0 (not "connect" mode) and the target in SOCKS form.
#include <memory>
#include <string_view>

#include "common/buf/buffered_reader.h"
#include "common/buf/io.h"
#include "common/net/destination.h"
#include "common/value_context.h"

namespace vexlo::proxy::shadowsocks_2022 {

inline constexpr std::string_view kUotMarkerV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kUotMarkerV2 = "sp.v2.udp-over-tcp.arpa";

// The marker the stream is addressed to: version 0 and 2 the v2 name, anything else the v1 one.
common::net::Destination UotMarker(uint32_t version);

class UotWriter final : public common::buf::Writer {
 public:
  // Versions 0 and 2 send the request first, 1 does not; above 2 is refused by Check.
  UotWriter(std::shared_ptr<common::buf::Writer> w, uint32_t version, common::net::Destination target,
            common::ValueContext log)
      : w_(std::move(w)), request_(version != 1), target_(std::move(target)), log_(std::move(log)) {}
  static Status Check(uint32_t version);
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<common::buf::Writer> w_;
  bool request_;
  common::net::Destination target_;
  common::ValueContext log_;
};

// One datagram per read; a datagram above one buffer is read past and dropped alone.
class UotReader final : public common::buf::Reader {
 public:
  UotReader(std::shared_ptr<common::buf::BufferedReader> r, common::ValueContext log)
      : r_(std::move(r)), log_(std::move(log)) {}
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<common::buf::BufferedReader> r_;
  common::ValueContext log_;
};

}  // namespace vexlo::proxy::shadowsocks_2022
