#pragma once
// The raw TCP transport: one TCP connection per stream, opened through DialSystem, wrapped
// in the security layer and then in the connection header when configured.
#include <memory>

#include "common/value_context.h"
#include "transport/internet/dialer.h"
#include "transport/internet/tcp_hub.h"

namespace vexlo::transport::internet::tcp {

// The "tcp" dialer.
asio::awaitable<ConnResult> Dial(SessionContext ctx, common::net::Destination dest, std::shared_ptr<const MemoryStreamConfig> config);

// The "tcp" listener: an IP address listens on TCP (port 0: a port the system picks), a
// domain with port 0 on the UNIX socket it names (a path).
Result<std::shared_ptr<Listener>> ListenTCP(const common::ValueContext& ctx, common::net::Address address, common::net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> config, ConnHandler handler);

// Enters the settings record, its default creator, the dialer and the listener.
Status Register();

}  // namespace vexlo::transport::internet::tcp
