#pragma once
// Security layers (TLS, REALITY) enter their connection wrappers here, under the type name of
// their settings record, at process start. Transports look them up by the stream settings'
// security type.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "transport/internet/dialer.h"

namespace vexlo::transport::internet {

struct SecurityLayer {
  // Client side: the handshake over `conn` to `dest` (the destination as requested).
  std::function<asio::awaitable<ConnResult>(SessionContext ctx, std::shared_ptr<stat::Connection> conn,
                                            common::net::Destination dest, std::shared_ptr<const MemoryStreamConfig> config)>
      client;
  // Server side: wraps one accepted connection (on its own task).
  std::function<asio::awaitable<ConnResult>(std::shared_ptr<stat::Connection> conn,
                                            std::shared_ptr<const MemoryStreamConfig> config)>
      server;
};

// Duplicate: "security <type name> already registered".
Status RegisterSecurityLayer(std::string type_name, SecurityLayer layer);
// Null when no layer is registered under the name.
const SecurityLayer* FindSecurityLayer(std::string_view type_name);

}  // namespace vexlo::transport::internet
