#pragma once
// The SOCKS server: SOCKS 4, 4a and 5 with CONNECT and (SOCKS 5) UDP ASSOCIATE; a
// connection whose first byte is no SOCKS version goes to the HTTP proxy server.
#include <memory>

#include "common/buf/buffer.h"
#include "common/value_context.h"
#include "features/policy/policy.h"
#include "proxy/http/server.h"
#include "proxy/proxy.h"
#include "proxy/socks/config.h"
#include "proxy/socks/udp_filter.h"

namespace vexlo::proxy::socks {

class Server final : public Inbound {
 public:
  // `cone`: UDP replies keep one link per client whatever the destination (the default).
  Server(std::shared_ptr<const ServerConfig> config, std::shared_ptr<features::policy::Manager> policy, bool cone = true);
  static Result<std::shared_ptr<Server>> New(const common::ValueContext& ctx, const ServerConfig& config);

  std::vector<common::net::Network> Network() const override;
  asio::awaitable<Status> Process(SessionContext ctx, common::net::Network network,
                                  std::shared_ptr<transport::internet::stat::Connection> conn,
                                  std::shared_ptr<features::routing::Dispatcher> dispatcher) override;

  void set_policy(std::shared_ptr<features::policy::Manager> policy);
  const UDPFilter* UdpFilter() const { return filter_.get(); }

 private:
  asio::awaitable<Status> ProcessTcp(SessionContext ctx, std::shared_ptr<transport::internet::stat::Connection> conn,
                                      std::shared_ptr<features::routing::Dispatcher> dispatcher);
  // What the handshake of a TCP connection led to.
  struct TcpStart {
    enum Kind { kEnd, kHttp, kConnect, kAssociate } kind = kEnd;
    Status status;                  // kEnd: the connection's outcome
    common::buf::BufferPtr rest;    // the bytes read beyond the handshake (kHttp: the first read)
    common::net::Destination dest;  // kConnect
  };
  asio::awaitable<TcpStart> Handshake(SessionContext ctx, std::shared_ptr<transport::internet::stat::Connection> conn);
  asio::awaitable<Status> HoldAssociation(SessionContext ctx, std::shared_ptr<transport::internet::stat::Connection> conn,
                                          common::buf::BufferPtr b);
  static asio::awaitable<Status> Fail(Error err);
  asio::awaitable<Status> ProcessUdp(SessionContext ctx, std::shared_ptr<transport::internet::stat::Connection> conn,
                                      std::shared_ptr<features::routing::Dispatcher> dispatcher);

  std::shared_ptr<const ServerConfig> config_;
  std::shared_ptr<features::policy::Manager> policy_;
  bool cone_;
  std::shared_ptr<http::Server> http_;
  std::unique_ptr<UDPFilter> filter_;  // password mode only
};

}  // namespace vexlo::proxy::socks
