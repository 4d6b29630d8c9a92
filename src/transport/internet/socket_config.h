#pragma once
// Socket options of a stream ("sockopt" in the document) and the domain strategies that decide
// how a domain destination is resolved before dialling.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_options.h"

namespace vexlo::transport::internet {

using platform::CustomSockopt;
using platform::TProxyMode;

enum class DomainStrategy : int32_t {
  AS_IS = 0,
  USE_IP = 1,
  USE_IP4 = 2,
  USE_IP6 = 3,
  USE_IP46 = 4,
  USE_IP64 = 5,
  FORCE_IP = 6,
  FORCE_IP4 = 7,
  FORCE_IP6 = 8,
  FORCE_IP46 = 9,
  FORCE_IP64 = 10,
};

enum class AddressPortStrategy : int32_t {
  None = 0,
  SrvPortOnly = 1,
  SrvAddressOnly = 2,
  SrvPortAndAddress = 3,
  TxtPortOnly = 4,
  TxtAddressOnly = 5,
  TxtPortAndAddress = 6,
};

struct HappyEyeballsConfig {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.HappyEyeballsConfig";
  bool prioritize_ipv6 = false;
  uint32_t interleave = 1;
  uint64_t try_delay_ms = 0;
  uint32_t max_concurrent_try = 4;
};

// The options the operating system applies (platform::SocketOptions) and those the engine
// itself acts on.
struct SocketConfig : platform::SocketOptions {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.SocketConfig";
  std::vector<uint8_t> bind_address;
  uint32_t bind_port = 0;
  bool accept_proxy_protocol = false;
  DomainStrategy domain_strategy = DomainStrategy::AS_IS;
  std::string dialer_proxy;
  bool penetrate = false;
  AddressPortStrategy address_port_strategy = AddressPortStrategy::None;
  HappyEyeballsConfig happy_eyeballs;
  std::vector<std::string> trusted_x_forwarded_for;
};

// A text that tells socket options apart: equal for equal options, different otherwise;
// empty for none. Keys of process-wide clients that dial with the options.
std::string Identity(const SocketConfig* sockopt);

// The strategy as three numbers: mode (0 none, 1 use the engine DNS and fall back to the
// domain, 2 force), preferred family (0 both, 4, 6) and fallback family (0 none, 4, 6).
struct StrategyBytes {
  uint8_t mode, prefer, fallback;
};
StrategyBytes StrategyBytesOf(DomainStrategy s);

inline bool HasStrategy(DomainStrategy s) { return StrategyBytesOf(s).mode != 0; }
inline bool ForceIP(DomainStrategy s) { return StrategyBytesOf(s).mode == 2; }
inline bool PreferIP4(DomainStrategy s) { auto p = StrategyBytesOf(s).prefer; return p == 4 || p == 0; }
inline bool PreferIP6(DomainStrategy s) { auto p = StrategyBytesOf(s).prefer; return p == 6 || p == 0; }
inline bool HasFallback(DomainStrategy s) { return StrategyBytesOf(s).fallback != 0; }
inline bool FallbackIP4(DomainStrategy s) { return StrategyBytesOf(s).fallback == 4; }
inline bool FallbackIP6(DomainStrategy s) { return StrategyBytesOf(s).fallback == 6; }

// USE_IP and FORCE_IP directed by an address family (0 IPv4, 1 IPv6, 2 domain: unchanged).
DomainStrategy GetDynamicStrategy(DomainStrategy s, uint8_t family);

}  // namespace vexlo::transport::internet
