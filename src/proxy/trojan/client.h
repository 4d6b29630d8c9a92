#pragma once
// The Trojan outbound: one transport connection per carried connection, the request header in
// front of the first payload, UDP datagrams framed one by one.
#include <memory>

#include "common/value_context.h"
#include "proxy/outbound_session.h"
#include "proxy/trojan/config.h"
#include "proxy/trojan/protocol.h"

namespace vexlo::proxy::trojan {

class Client final : public ServerOutbound {
 public:
  static Result<std::shared_ptr<Client>> New(const common::ValueContext& ctx, const ClientConfig& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;

 private:
  std::shared_ptr<const MemoryAccount> account_;
};

}  // namespace vexlo::proxy::trojan
