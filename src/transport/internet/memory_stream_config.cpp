/*
 * Converts a stream settings record into the shared in-memory form, picking out its effective
 * transport and security records and instantiating its mask records into managers once, up front.
 */
#include "transport/internet/memory_stream_config.h"

#include "transport/internet/mask.h"

namespace vexlo::transport::internet {

namespace {

// Turns each typed message into its record, in order; the first one that fails to instantiate ends
// the conversion with its error.
Result<std::vector<common::serial::AnyRecord>> instantiate(const std::vector<common::serial::TypedMessage>& list) {
  std::vector<common::serial::AnyRecord> out;
  out.reserve(list.size());
  for (const auto& m : list) {
    auto r = common::serial::GetInstance(m);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<MemoryStreamConfig>> ToMemoryStreamConfig(const StreamConfig* config) {
  auto mem = std::make_shared<MemoryStreamConfig>();
  // A null record is read as a default-constructed one, so the protocol and its settings come from
  // that record's defaults.
  StreamConfig empty;
  const StreamConfig& c = config ? *config : empty;

  auto settings = c.GetEffectiveTransportSettings();
  if (!settings) return settings.error();
  mem->protocol_name = c.GetEffectiveProtocol();
  mem->protocol_settings = std::move(*settings);
  if (config && config->address) {
    auto a = config->address->AsAddress();
    // The port is checked whenever an address is given, even when the address cannot be converted
    // and no destination gets set.
    auto port = common::net::PortFromInt(config->port);
    if (!port) return port.error();
    if (a) mem->destination = common::net::TCPDestination(*a, *port);
  }
  mem->socket_settings = c.socket_settings;
  // Security is looked up only when settings exist; otherwise security_type stays empty, which
  // means none.
  if (!c.security_settings.empty()) {
    auto sec = c.GetEffectiveSecuritySettings();
    if (!sec) return sec.error();
    mem->security_type = c.security_type;
    mem->security_settings = std::move(*sec);
  }
  // Two passes: false builds the stream manager from tcpmasks, true the datagram manager from
  // udpmasks; an empty list leaves that manager null.
  for (bool datagram : {false, true}) {
    auto records = instantiate(datagram ? c.udpmasks : c.tcpmasks);
    if (!records) return records.error();
    auto masks = BuildMaskManager(std::move(*records), datagram);
    if (!masks) return masks.error();
    (datagram ? mem->udpmask_manager : mem->tcpmask_manager) = std::move(*masks);
  }
  mem->quic_params = c.quic_params;
  return mem;
}

}  // namespace vexlo::transport::internet
