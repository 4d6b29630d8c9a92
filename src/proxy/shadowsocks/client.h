#pragma once
// The Shadowsocks AEAD outbound: carries each connection to one server, TCP as a sealed chunk
// stream, UDP as sealed datagrams.
#include <memory>

#include "common/value_context.h"
#include "proxy/outbound_session.h"
#include "proxy/shadowsocks/config.h"
#include "proxy/shadowsocks/protocol.h"

namespace vexlo::proxy::shadowsocks {

class Client final : public ServerOutbound {
 public:
  static Result<std::shared_ptr<Client>> New(const common::ValueContext& ctx, const ClientConfig& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;

 private:
  std::shared_ptr<const MemoryAccount> account_;
};

}  // namespace vexlo::proxy::shadowsocks
