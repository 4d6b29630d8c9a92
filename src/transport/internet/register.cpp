/*
 * Registers the transport settings records, then the tcp, tls, reality and udp layers, stopping at
 * the first error.
 */
#include "transport/internet/register.h"

#include "common/serial/typed_message.h"
#include "transport/internet/config.h"
#include "transport/internet/proxy_config.h"
#include "transport/internet/reality/reality.h"
#include "transport/internet/tcp/tcp.h"
#include "transport/internet/tls/tls.h"
#include "transport/internet/udp/register.h"

namespace vexlo::transport::internet {

Status Register() {
  // All five record registrations run while the list is built; only the first error among them is
  // returned.
  for (auto err : {common::serial::RegisterRecord<StreamConfig>(), common::serial::RegisterRecord<TransportConfig>(),
                   common::serial::RegisterRecord<SocketConfig>(), common::serial::RegisterRecord<ProxyConfig>(),
                   common::serial::RegisterRecord<QuicParams>()})
    if (err) return err;
  // The layers are registered in order, and a failure stops the ones after it.
  if (auto err = tcp::Register()) return err;
  if (auto err = tls::Register()) return err;
  if (auto err = reality::Register()) return err;
  return udp::Register();
}

}  // namespace vexlo::transport::internet
