#pragma once
// The Trojan outbound: one transport connection per carried connection, the request header in
// front of the first payload, UDP datagrams framed one by one.
#include <memory>

#include "common/protocol/headers.h"
#include "common/value_context.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "proxy/trojan/config.h"
#include "proxy/trojan/protocol.h"

namespace vexlo::proxy::trojan {

class Client final : public Outbound {
 public:
  static Result<std::shared_ptr<Client>> New(const common::ValueContext& ctx, const ClientConfig& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;

  void set_policy(std::shared_ptr<features::policy::Manager> p) { policy_ = std::move(p); }

 private:
  common::protocol::ServerSpec server_;
  std::shared_ptr<features::policy::Manager> policy_;
};

}  // namespace vexlo::proxy::trojan
