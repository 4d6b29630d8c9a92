#pragma once
// NoisePacketWriter: sends the configured decoy datagrams once, before the first real write.
#include <memory>
#include <vector>

#include "common/buf/io.h"
#include "common/net/destination.h"
#include "proxy/freedom/config.h"

namespace vexlo::proxy::freedom {

class NoisePacketWriter final : public common::buf::Writer {
 public:
  // `remote`: the IP address the socket sends to (decides "ipv4" / "ipv6" noises);
  // `udp_override`: the redirect, whose port 53 suppresses noises.
  NoisePacketWriter(std::shared_ptr<common::buf::Writer> inner, std::vector<Noise> noises, common::net::Destination udp_override,
                    common::net::Address remote)
      : inner_(std::move(inner)), noises_(std::move(noises)), udp_override_(std::move(udp_override)),
        remote_(std::move(remote)) {}

  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<common::buf::Writer> inner_;
  std::vector<Noise> noises_;
  common::net::Destination udp_override_;
  common::net::Address remote_;
  bool first_write_ = true;
};

}  // namespace vexlo::proxy::freedom
