/*
 * Plain configuration records for inbound and outbound handlers; the two manager configs carry no
 * fields and serve only as type names. AlwaysOnInboundHandler reads ReceiverConfig to decide where
 * its workers listen and which settings every worker shares.
 */
#pragma once
// Configuration records of the inbound and outbound handler managers and their handlers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/ip_or_domain.h"
#include "common/net/port.h"
#include "transport/internet/socket_config.h"
#include "transport/internet/proxy_config.h"

namespace vexlo::app::proxyman {

// Create the inbound and the outbound handler manager.
struct InboundConfig {
  static constexpr std::string_view kTypeName = "fenk.app.proxyman.InboundConfig";
};
struct OutboundConfig {
  static constexpr std::string_view kTypeName = "fenk.app.proxyman.OutboundConfig";
};

struct SniffingConfig {
  static constexpr std::string_view kTypeName = "fenk.app.proxyman.SniffingConfig";
  bool enabled = false;
  std::vector<std::string> destination_override;
  std::vector<std::string> domains_excluded;
  bool metadata_only = false;
  bool route_only = false;
};

// How an inbound listens.
struct ReceiverConfig {
  static constexpr std::string_view kTypeName = "fenk.app.proxyman.ReceiverConfig";
  // Without a port list, an inbound handler makes at most one worker: a Unix socket at the listen
  // domain, and only when its protocol serves that network.
  std::optional<common::net::PortList> port_list;  // absent for a local socket
  std::optional<common::net::IPOrDomain> listen;   // absent: 0.0.0.0
  // A shared pointer to const, so copies of the record share one stream configuration.
  std::shared_ptr<const transport::internet::StreamConfig> stream_settings;
  bool receive_original_destination = false;
  // Copied into the settings of every worker of an inbound handler.
  std::optional<SniffingConfig> sniffing_settings;
};

struct MultiplexingConfig {
  static constexpr std::string_view kTypeName = "fenk.app.proxyman.MultiplexingConfig";
  bool enabled = false;
  int32_t concurrency = 0;
  int32_t xudpConcurrency = 0;
  std::string xudpProxyUDP443;
};

// How an outbound sends.
struct SenderConfig {
  static constexpr std::string_view kTypeName = "fenk.app.proxyman.SenderConfig";
  std::optional<common::net::IPOrDomain> via;
  std::shared_ptr<const transport::internet::StreamConfig> stream_settings;
  std::optional<transport::internet::ProxyConfig> proxy_settings;
  std::optional<MultiplexingConfig> multiplex_settings;
  std::string via_cidr;
  transport::internet::DomainStrategy target_strategy = transport::internet::DomainStrategy::AS_IS;
};

}  // namespace vexlo::app::proxyman
