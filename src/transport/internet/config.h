#pragma once
// Stream settings: which transport carries an inbound's or outbound's byte stream, which
// security layer wraps it, and the socket options underneath (the "streamSettings" object of
// the document). Transports enter a creator of their default settings record here at process
// start.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_or_domain.h"
#include "common/result.h"
#include "common/serial/typed_message.h"
#include "transport/internet/socket_config.h"

namespace vexlo::transport::internet {

// One transport's own settings record.
struct TransportConfig {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.TransportConfig";
  std::string protocol_name;
  std::optional<common::serial::TypedMessage> settings;
};

struct UdpHop {
  std::vector<uint32_t> ports;
  int64_t interval_min = 0;
  int64_t interval_max = 0;
};

// QUIC tuning, carried for the QUIC-based transports.
struct QuicParams {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.QuicParams";
  std::string congestion;
  uint64_t brutal_up = 0;
  uint64_t brutal_down = 0;
  std::optional<UdpHop> udp_hop;
  uint64_t init_stream_receive_window = 0;
  uint64_t max_stream_receive_window = 0;
  uint64_t init_conn_receive_window = 0;
  uint64_t max_conn_receive_window = 0;
  int64_t max_idle_timeout = 0;
  int64_t keep_alive_period = 0;
  bool disable_path_mtu_discovery = false;
  int64_t max_incoming_streams = 0;
};

struct StreamConfig {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.StreamConfig";
  std::optional<common::net::IPOrDomain> address;  // fixed destination of this stream, if any
  uint32_t port = 0;
  std::string protocol_name;  // empty: "tcp"
  std::vector<TransportConfig> transport_settings;
  std::string security_type;  // type name of the security record in use; empty: none
  std::vector<common::serial::TypedMessage> security_settings;
  std::vector<common::serial::TypedMessage> udpmasks;
  std::vector<common::serial::TypedMessage> tcpmasks;
  std::optional<QuicParams> quic_params;
  std::shared_ptr<const SocketConfig> socket_settings;  // null: no socket options

  // protocol_name, or "tcp" when it is empty.
  std::string GetEffectiveProtocol() const;
  // The record of the first transport_settings entry for `name`; none: the transport's
  // defaults (CreateTransportConfig).
  Result<common::serial::AnyRecord> GetTransportSettingsFor(std::string_view name) const;
  Result<common::serial::AnyRecord> GetEffectiveTransportSettings() const;
  // The first security_settings entry of type security_type; none: an empty record of that type.
  Result<common::serial::AnyRecord> GetEffectiveSecuritySettings() const;
  bool HasSecuritySettings() const { return !security_type.empty(); }
};

// "tcp" for an absent record.
std::string GetEffectiveProtocol(const StreamConfig* config);

// A function giving a new default settings record of one transport.
using ConfigCreator = std::function<common::serial::AnyRecord()>;

// Fails with "protocol <name> is already registered" for a name entered before.
Status RegisterProtocolConfigCreator(std::string name, ConfigCreator creator);
// A transport's default settings; unknown name: "unknown transport protocol: " + name.
Result<common::serial::AnyRecord> CreateTransportConfig(std::string_view name);

template <common::serial::Record T>
Status RegisterProtocolConfigCreator(std::string name) {
  return RegisterProtocolConfigCreator(std::move(name), [] { return common::serial::AnyRecord(T{}); });
}

}  // namespace vexlo::transport::internet
