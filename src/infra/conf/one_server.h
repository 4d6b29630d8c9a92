#pragma once
// The settings shape of the outbounds that talk to one server with a password (Trojan,
// Shadowsocks): the server written flat or as the only member of "servers".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/conf/common.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

// The members every such server has.
struct PasswordServer {
  std::optional<Address> address;
  uint16_t port = 0;
  uint8_t level = 0;
  std::string email;
  std::string password;
};
// Reads "address", "port", "level", "email" and "password" into `s`.
ObjectReader& ReadPasswordServer(ObjectReader& r, PasswordServer& s);

// The flat form (an "address" member) or "servers".
template <class Target>
Status DecodeServers(Decoder& d, const vexlo::common::json::Value& v, std::vector<Target>& servers) {
  ObjectReader r(d, v);
  if (r.Find("address")) {
    servers.emplace_back();
    return DecodeValue(d, v, servers.back());
  }
  return r("servers", servers).Done();
}

// How an outbound of this shape is named in its messages.
struct OneServerNames {
  std::string_view protocol;  // "Trojan"
  std::string_view feature;   // what the deprecation notice calls it
  std::string_view instead;   // what it recommends instead
};

// Logs the deprecation notice and checks that there is exactly one server with an address, a
// port and a password.
Status CheckOneServer(const OneServerNames& names, size_t count, const PasswordServer* first);

template <class Target>
Result<const Target*> OneServer(const OneServerNames& names, const std::vector<Target>& servers) {
  if (auto e = CheckOneServer(names, servers.size(), servers.empty() ? nullptr : &servers[0])) return e;
  return &servers[0];
}

}  // namespace vexlo::infra::conf
