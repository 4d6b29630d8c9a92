#pragma once
// The VLESS outbound: one transport connection to the server per carried connection, a short
// request header naming the user and the target, then the payload both ways (UDP as length-
// framed datagrams or, by default, as XUDP).
#include <memory>
#include <mutex>
#include <vector>

#include "common/closable.h"
#include "common/protocol/headers.h"
#include "common/value_context.h"
#include "features/policy/policy.h"
#include "proxy/proxy.h"
#include "proxy/vless/account.h"
#include "proxy/vless/outbound/config.h"

namespace vexlo::proxy::vless::outbound {

class Handler final : public Outbound, public common::Closable {
 public:
  Handler(common::protocol::ServerSpec server, std::shared_ptr<const MemoryAccount> account, bool cone);
  ~Handler() override;
  static Result<std::shared_ptr<Handler>> New(const common::ValueContext& ctx, const Config& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;
  // Ends the pre-connection tasks and closes the connections they hold; a Process waiting for
  // one fails with "closed handler".
  Status Close() override;

  void set_policy(std::shared_ptr<features::policy::Manager> p) { policy_ = std::move(p); }

  struct PreConns;

 private:
  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> connect(SessionContext ctx, std::shared_ptr<Dialer> dialer);
  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> TakePreconnection(SessionContext ctx,
                                                                                 std::shared_ptr<Dialer> dialer);

  common::protocol::ServerSpec server_;
  std::shared_ptr<const MemoryAccount> account_;
  bool cone_;
  std::shared_ptr<features::policy::Manager> policy_;
  std::mutex pre_mu_;
  // One set per io thread, made (and its tasks started) by the first Process on that thread: a
  // connection is used only on the thread whose io context it was dialled with.
  std::vector<std::shared_ptr<PreConns>> pre_;
  bool closed_ = false;            // under pre_mu_
};

}  // namespace vexlo::proxy::vless::outbound
