/*
 * Registers the "udp" transport with its settings record, a config creator and a dialer. The
 * dialer opens a system datagram connection and wraps it in the datagram masks when the config has
 * a mask manager.
 */
#include "common/serial/typed_message.h"
#include "transport/internet/dialer.h"
#include "transport/internet/mask.h"
#include "transport/internet/udp/config.h"
#include "transport/internet/udp/register.h"

namespace vexlo::transport::internet::udp {

namespace {

// A datagram connection through DialSystem, wrapped in the datagram masks when configured.
asio::awaitable<ConnResult> dial(SessionContext ctx, common::net::Destination dest, std::shared_ptr<const MemoryStreamConfig> config) {
  // Without a config, DialSystem gets null socket options.
  std::shared_ptr<const SocketConfig> sockopt;
  if (config) sockopt = config->socket_settings;
  auto conn = co_await DialSystem(std::move(ctx), std::move(dest), std::move(sockopt));
  // Failed dials, and configs without a mask manager, are returned unwrapped.
  if (!conn || !config || !config->udpmask_manager) co_return conn;
  co_return WrapWithMasks(*config->udpmask_manager, std::move(*conn));
}

}  // namespace

// Each step runs only if the previous one succeeded, and the first error is returned.
Status Register() {
  if (auto err = common::serial::RegisterRecord<Config>()) return err;
  if (auto err = RegisterProtocolConfigCreator<Config>("udp")) return err;
  return RegisterTransportDialer("udp", dial);
}

}  // namespace vexlo::transport::internet::udp
