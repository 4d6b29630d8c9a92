#pragma once
// The Shadowsocks AEAD outbound: carries each connection to one server, TCP as a sealed chunk
// stream, UDP as sealed datagrams.
#include <memory>

#include "common/protocol/headers.h"
#include "common/value_context.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "proxy/shadowsocks/config.h"
#include "proxy/shadowsocks/protocol.h"

namespace vexlo::proxy::shadowsocks {

class Client final : public Outbound {
 public:
  static Result<std::shared_ptr<Client>> New(const common::ValueContext& ctx, const ClientConfig& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;

  void set_policy(std::shared_ptr<features::policy::Manager> p) { policy_ = std::move(p); }

 private:
  common::protocol::ServerSpec server_;
  std::shared_ptr<const MemoryAccount> account_;
  std::shared_ptr<features::policy::Manager> policy_;
};

}  // namespace vexlo::proxy::shadowsocks
