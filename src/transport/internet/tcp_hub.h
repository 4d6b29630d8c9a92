#pragma once
// Listening for stream inbounds. Each transport registers a listen function; ListenTCP picks
// the one of the stream settings' transport.
//
// Threading: a listener accepts on one io thread and hands each connection to the engine's
// io threads in turn (common/task/io_pool.h); the connection's handler runs as its own task
// on that thread, after the transport's wrapping (PROXY header, security, HTTP header).
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/closable.h"
#include "common/value_context.h"
#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/result.h"
#include "transport/internet/memory_stream_config.h"
#include "transport/internet/stat/connection.h"

namespace vexlo::transport::internet {

class Listener : public common::Closable {
 public:
  virtual common::net::Destination Addr() const = 0;
};

// Serves one accepted, fully wrapped connection; runs as that connection's task.
using ConnHandler = std::function<asio::awaitable<void>(std::shared_ptr<stat::Connection> conn)>;

using ListenFunc = std::function<Result<std::shared_ptr<Listener>>(
    const common::ValueContext& ctx, common::net::Address address, common::net::Port port, std::shared_ptr<const MemoryStreamConfig> config,
    ConnHandler handler)>;

// Duplicate: "<name> listener already registered."
Status RegisterTransportListener(std::string name, ListenFunc listen);

// Listens on address:port with the stream settings (null: default raw TCP). "localhost"
// means 127.0.0.1; any other domain fails with "domain address is not allowed for
// listening: " + domain.
Result<std::shared_ptr<Listener>> ListenTCP(const common::ValueContext& ctx, common::net::Address address, common::net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> config, ConnHandler handler);
// Listens on a UNIX socket: `path` is the path (a leading "@" for an abstract socket),
// optionally followed by "," and an octal permission.
Result<std::shared_ptr<Listener>> ListenUnix(const common::ValueContext& ctx, std::string path,
                                             std::shared_ptr<const MemoryStreamConfig> config, ConnHandler handler);

}  // namespace vexlo::transport::internet
