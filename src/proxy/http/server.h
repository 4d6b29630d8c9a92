#pragma once
// The HTTP proxy server: CONNECT requests become tunnels; requests for absolute URLs are
// forwarded to the origin and their responses relayed, keeping the client's connection
// alive between requests when the client asks and the response framing allows it.
#include <memory>

#include "common/buf/multi_buffer.h"
#include "features/policy/policy.h"
#include "proxy/http/config.h"
#include "proxy/proxy.h"

namespace vexlo::proxy::http {

// The fixed replies, byte for byte.
inline constexpr std::string_view kResponse200 = "HTTP/1.1 200 Connection established\r\n\r\n";
inline constexpr std::string_view kResponse407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n";
inline constexpr std::string_view kResponse400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kResponse503 =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nProxy-Connection: close\r\nContent-Length: 0\r\n\r\n";

class Server final : public Inbound {
 public:
  Server(std::shared_ptr<const ServerConfig> config, std::shared_ptr<features::policy::Manager> policy);

  std::vector<common::net::Network> Network() const override { return {common::net::Network::TCP, common::net::Network::UNIX}; }
  asio::awaitable<Status> Process(SessionContext ctx, common::net::Network network,
                                  std::shared_ptr<transport::internet::stat::Connection> conn,
                                  std::shared_ptr<features::routing::Dispatcher> dispatcher) override;
  // Process with bytes already read from the connection (the SOCKS server's first byte).
  asio::awaitable<Status> ProcessWithFirstbyte(SessionContext ctx, common::net::Network network,
                                               std::shared_ptr<transport::internet::stat::Connection> conn,
                                               std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                               common::buf::MultiBuffer first);

  void set_policy(std::shared_ptr<features::policy::Manager> policy) { policy_ = std::move(policy); }

 private:
  std::shared_ptr<const ServerConfig> config_;
  std::shared_ptr<features::policy::Manager> policy_;
};

// Basic credentials of a "Proxy-Authorization" value ("Basic " + base64 of "user:pass"), or
// nothing when the value is not of that form.
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> ParseBasicAuth(std::string_view value);

}  // namespace vexlo::proxy::http
