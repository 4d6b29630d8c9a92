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

namespace vexlo::common::net {
class Conn;
}
namespace vexlo::common::signal {
class ActivityTimer;
}

namespace vexlo::common::session {

// Filled by the inbound handler.
struct Inbound {
  net::Destination Source;   // where the client connected from
  net::Destination Local;    // the local end it connected to
  net::Destination Gateway;  // the listening endpoint
  std::string Tag;
  std::string Name;  // protocol name, e.g. "socks"
  std::shared_ptr<protocol::MemoryUser> User;
  uint16_t VlessRoute = 0;
  std::shared_ptr<net::Conn> Conn;  // for handlers that copy from the raw connection
  std::shared_ptr<signal::ActivityTimer> Timer;
};

// One per outbound hop.
struct Outbound {
  net::Destination OriginalTarget;  // as the inbound first saw it
  net::Destination Target;           // may be rewritten by sniffing
  net::Destination RouteTarget;     // for routing decisions only
  std::optional<net::Address> Gateway;  // local address to send from
  std::string Tag;
  std::string Name;
  std::shared_ptr<net::Conn> Conn;  // for splicing
};

struct SniffingRequest {
  std::vector<std::string> ExcludeForDomain;
  std::vector<std::string> OverrideDestinationForProtocol;
  bool Enabled = false;
  bool MetadataOnly = false;
  bool RouteOnly = false;
};

inline constexpr const char* kForcedOutboundTagKey = "forcedOutboundTag";

// What is known about the payload.
struct Content {
  std::string Protocol;  // "http", "tls", "quic", "bittorrent", "fakedns", ...
  session::SniffingRequest SniffingRequest;
  std::optional<std::map<std::string, std::string>> Attributes;
  bool SkipDNSResolve = false;

  void SetAttribute(const std::string& key, std::string value) {
    if (!Attributes) Attributes.emplace();
    (*Attributes)[key] = std::move(value);
  }
  std::string Attribute(const std::string& key) const {
    if (!Attributes) return {};
    auto it = Attributes->find(key);
    return it == Attributes->end() ? std::string() : it->second;
  }
};

struct Sockopt {
  int32_t Mark = 0;
};

// TLS server name and ALPN list seen by inspection features.
struct TlsInspection {
  std::string server_name;
  std::vector<std::string> alpn;
};

}  // namespace vexlo::common::session
