#pragma once
// The Shadowsocks 2022 outbound: TCP as a 2022 stream, UDP as 2022 packets or, when so
// configured, over the TCP stream (UDP over TCP).
#include <memory>

#include "common/value_context.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "proxy/shadowsocks_2022/config.h"
#include "proxy/shadowsocks_2022/protocol.h"

namespace vexlo::proxy::shadowsocks_2022 {

class Outbound final : public proxy::Outbound {
 public:
  static Result<std::shared_ptr<Outbound>> New(const common::ValueContext& ctx, const ClientConfig& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;

  void set_policy(std::shared_ptr<features::policy::Manager> p) { policy_ = std::move(p); }

 private:
  common::net::Destination server_;
  std::shared_ptr<const Method> method_;
  std::optional<uint32_t> uot_version_;
  std::shared_ptr<features::policy::Manager> policy_;
};

}  // namespace vexlo::proxy::shadowsocks_2022
