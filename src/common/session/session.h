#pragma once
// Session records: what is known about one connection on its way through the engine. Created
// by the inbound handler, extended by the dispatcher, read by the router and outbounds.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/protocol/user.h"

namespace vexlo::net {
class Conn;
}
namespace vexlo::common::signal {
class ActivityTimer;
}

namespace vexlo::common::session {

// Filled by the inbound handler.
struct Inbound {
  net::Destination source;   // where the client connected from
  net::Destination local;    // the local end it connected to
  net::Destination gateway;  // the listening endpoint
  std::string tag;
  std::string name;  // protocol name, e.g. "socks"
  std::shared_ptr<protocol::MemoryUser> user;
  uint16_t vless_route = 0;
  std::shared_ptr<net::Conn> conn;  // for handlers that copy from the raw connection
  std::shared_ptr<signal::ActivityTimer> timer;
};

// One per outbound hop.
struct Outbound {
  net::Destination original_target;  // as the inbound first saw it
  net::Destination target;           // may be rewritten by sniffing
  net::Destination route_target;     // for routing decisions only
  std::optional<net::Address> gateway;  // local address to send from
  std::string tag;
  std::string name;
  std::shared_ptr<net::Conn> conn;  // for splicing
};

struct SniffingRequest {
  std::vector<std::string> exclude_for_domain;
  std::vector<std::string> override_destination_for_protocol;
  bool enabled = false;
  bool metadata_only = false;
  bool route_only = false;
};

inline constexpr const char* kForcedOutboundTagKey = "forcedOutboundTag";

// What is known about the payload.
struct Content {
  std::string protocol;  // "http", "tls", "quic", "bittorrent", "fakedns", ...
  SniffingRequest sniffing_request;
  std::optional<std::map<std::string, std::string>> attributes;
  bool skip_dns_resolve = false;

  void set_attribute(const std::string& key, std::string value) {
    if (!attributes) attributes.emplace();
    (*attributes)[key] = std::move(value);
  }
  std::string attribute(const std::string& key) const {
    if (!attributes) return {};
    auto it = attributes->find(key);
    return it == attributes->end() ? std::string() : it->second;
  }
};

struct Sockopt {
  int32_t mark = 0;
};

// TLS server name and ALPN list seen by inspection features.
struct TlsInspection {
  std::string server_name;
  std::vector<std::string> alpn;
};

}  // namespace vexlo::common::session
