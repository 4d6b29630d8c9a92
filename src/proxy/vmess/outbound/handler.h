#pragma once
// The VMess outbound: one transport connection per carried connection, a sealed request header
// with fresh body keys, then the payload as chunk streams (UDP as packet chunks or, by default,
// as XUDP).
#include <memory>

#include "common/protocol/headers.h"
#include "common/value_context.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/outbound/config.h"

namespace vexlo::proxy::vmess::outbound {

class Handler final : public Outbound {
 public:
  Handler(common::protocol::ServerSpec server, std::shared_ptr<const MemoryAccount> account, bool cone);
  static Result<std::shared_ptr<Handler>> New(const common::ValueContext& ctx, const Config& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;

  void set_policy(std::shared_ptr<features::policy::Manager> p) { policy_ = std::move(p); }

 private:
  common::protocol::ServerSpec server_;
  std::shared_ptr<const MemoryAccount> account_;
  bool cone_;
  std::shared_ptr<features::policy::Manager> policy_;
};

}  // namespace vexlo::proxy::vmess::outbound
