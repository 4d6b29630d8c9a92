#pragma once
// The VMess outbound: one transport connection per carried connection, a sealed request header
// with fresh body keys, then the payload as chunk streams (UDP as packet chunks or, by default,
// as XUDP).
#include <memory>

#include "common/value_context.h"
#include "proxy/outbound_session.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/outbound/config.h"

namespace vexlo::proxy::vmess::outbound {

class Handler final : public ServerOutbound {
 public:
  Handler(std::shared_ptr<const MemoryAccount> account, bool cone);
  static Result<std::shared_ptr<Handler>> New(const common::ValueContext& ctx, const Config& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;

 private:
  std::shared_ptr<const MemoryAccount> account_;
  bool cone_;
};

}  // namespace vexlo::proxy::vmess::outbound
