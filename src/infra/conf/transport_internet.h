#pragma once
// The "streamSettings" object of inbounds and outbounds and its "sockopt" object.
//
// The raw TCP settings are built here; the objects of the other transports, of the security
// layers, of the masks and the QUIC parameters are built by their packages, which set their
// entry in StreamSettingsBuilders() at process start (an object whose builder is missing
// fails with "<key> is not supported by this build").
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/serial/typed_message.h"
#include "infra/conf/common.h"
#include "infra/conf/decoder.h"
#include "infra/conf/extensions.h"
#include "transport/internet/config.h"
#include "transport/internet/socket_config.h"

namespace vexlo::infra::conf {

// The domain strategy named by `text` without regard to case ("" and "asis": AS_IS,
// "useip", "useipv4", ... "forceipv6v4"); nothing for other texts.
std::optional<transport::internet::DomainStrategy> ParseDomainStrategy(std::string_view text);

struct HappyEyeballsConfig {
  bool prioritize_ipv6 = false;
  uint64_t try_delay_ms = 0;
  uint32_t interleave = 1;
  uint32_t max_concurrent_try = 4;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, HappyEyeballsConfig& out);

struct CustomSockoptConfig {
  std::string system, network, level, opt, value, type;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, CustomSockoptConfig& out);

// "sockopt".
struct SocketConfig {
  int32_t mark = 0;
  std::optional<RawJSON> tfo;  // "tcpFastOpen": true, false or a number
  std::string tproxy;
  bool accept_proxy_protocol = false;
  std::string domain_strategy;
  std::string dialer_proxy;
  int32_t tcp_keep_alive_interval = 0;
  int32_t tcp_keep_alive_idle = 0;
  std::string tcp_congestion;
  int32_t tcp_window_clamp = 0;
  int32_t tcp_max_seg = 0;
  int32_t tcp_user_timeout = 0;
  bool penetrate = false;
  bool v6only = false;
  std::string interface;
  bool tcp_mptcp = false;
  std::vector<CustomSockoptConfig> custom_sockopt;
  std::string address_port_strategy;
  std::optional<HappyEyeballsConfig> happy_eyeballs;
  std::vector<std::string> trusted_x_forwarded_for;

  Result<std::shared_ptr<transport::internet::SocketConfig>> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, SocketConfig& out);

// "network": a transport name, matched after lower-casing. Deprecated transports log a
// warning; removed ones and unknown names fail.
Result<std::string> ParseTransportProtocol(std::string_view text);

// "streamSettings".
struct StreamConfig {
  std::optional<Address> address;
  uint16_t port = 0;
  std::optional<std::string> network;
  std::string security;
  std::optional<RawJSON> finalmask;
  std::optional<RawJSON> tls_settings, reality_settings;
  std::optional<RawJSON> raw_settings, tcp_settings;
  std::optional<RawJSON> xhttp_settings, splithttp_settings;
  std::optional<RawJSON> kcp_settings, grpc_settings, ws_settings, httpupgrade_settings, hysteria_settings;
  std::optional<SocketConfig> sockopt;

  Result<std::shared_ptr<transport::internet::StreamConfig>> Build() const;
};
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, StreamConfig& out);

// Builders that other packages provide.
struct StreamSettingsBuilderTable {
  using Builder = std::function<Result<common::serial::TypedMessage>(const RawJSON& settings)>;
  Builder tls, reality;                                      // security objects
  Builder xhttp, kcp, grpc, ws, httpupgrade, hysteria;       // transport objects
  Builder mask;                                              // one "finalmask" entry
  std::function<Result<transport::internet::QuicParams>(const RawJSON&)> quic_params;
};
StreamSettingsBuilderTable& StreamSettingsBuilders();

// The stream settings builder for inbounds and outbounds (Extensions().stream_settings).
Result<BuiltStreamSettings> BuildStreamSettings(const RawJSON* stream_settings, std::string_view dialer_proxy);

// Sets Extensions().stream_settings.
Status RegisterStreamSettingsBuilder();

}  // namespace vexlo::infra::conf
