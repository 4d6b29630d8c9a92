#pragma once
// A VLESS server for tests, speaking on any accepted connection (a plain socket, our own TLS
// server role, or whatever a test puts in front): it checks the request header and the user
// ID, relays TCP to a loopback target, and with the Vision flow unpads the uplink, pads the
// downlink and switches to the raw connection both ways. Its writes to the client are cut at
// random points. Every command and switch is reported as one log line.
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/result.h"
#include "proxy/vless/vision.h"

namespace vexlo::test {

struct VlessTestServerOptions {
  proxy::vless::UserId uuid{};
  std::function<void(const std::string&)> log;  // one line per event; may be empty
  bool fragment = true;                          // cut writes to the client at random points
};

// Serves one connection to its end (the connection is closed on return).
asio::awaitable<Status> ServeVless(std::shared_ptr<common::net::Conn> conn, VlessTestServerOptions options);

}  // namespace vexlo::test
