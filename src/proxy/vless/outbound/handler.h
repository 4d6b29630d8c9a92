#pragma once
// The VLESS outbound: one transport connection to the server per carried connection, a short
// request header naming the user and the target, then the payload both ways (UDP as length-
// framed datagrams or, by default, as XUDP).
#include <memory>
#include <mutex>
#include <vector>

#include "common/closable.h"
#include "common/value_context.h"
#include "proxy/outbound_session.h"
#include "proxy/vless/account.h"
#include "proxy/vless/outbound/config.h"

namespace vexlo::proxy::vless::outbound {

class Handler final : public ServerOutbound, public common::Closable {
 public:
  Handler(std::shared_ptr<const MemoryAccount> account, bool cone);
  // Without New (tests): `server` as given and the default session policy.
  Handler(common::protocol::ServerSpec server, std::shared_ptr<const MemoryAccount> account, bool cone);
  ~Handler() override;
  static Result<std::shared_ptr<Handler>> New(const common::ValueContext& ctx, const Config& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;
  // Ends the pre-connection tasks and closes the connections they hold; a Process waiting for
  // one fails with "closed handler".
  Status Close() override;

  struct PreConns;

 private:
  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> connect(SessionContext ctx, std::shared_ptr<Dialer> dialer);
  asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> TakePreconnection(SessionContext ctx,
                                                                                 std::shared_ptr<Dialer> dialer);

  std::shared_ptr<const MemoryAccount> account_;
  bool cone_;
  std::mutex pre_mu_;
  // One set per io thread, made (and its tasks started) by the first Process on that thread: a
  // connection is used only on the thread whose io context it was dialled with.
  std::vector<std::shared_ptr<PreConns>> pre_;
  bool closed_ = false;            // under pre_mu_
};

}  // namespace vexlo::proxy::vless::outbound
