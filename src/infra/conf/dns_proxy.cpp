/*
 * Turns the "settings" object of the "dns" outbound into a proxy::dns::Config. DecodeValue fills a
 * DNSOutboundConfig from the JSON keys, and Build then checks those fields and copies them into
 * the typed message.
 */
#include "infra/conf/dns_proxy.h"

#include "proxy/dns/config.h"

namespace vexlo::infra::conf {

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, DNSOutboundConfig& out) {
  return ObjectReader(d, v)("network", out.network)("address", out.address)("port", out.port)(
             "userLevel", out.user_level)("nonIPQuery", out.non_ip_query)("blockTypes", out.block_types)
      .Done();
}

Result<common::serial::TypedMessage> DNSOutboundConfig::Build() const {
  proxy::dns::Config c;
  // The network is matched case-insensitively. Any value other than tcp, udp or unix leaves the
  // server network at its default.
  std::string net = ToLower(network);
  if (net == "tcp") c.server.network = common::net::Network::TCP;
  if (net == "udp") c.server.network = common::net::Network::UDP;
  if (net == "unix") c.server.network = common::net::Network::UNIX;
  if (address) c.server.address = common::net::NewIPOrDomain(address->address);
  c.server.port = port;
  c.user_level = user_level;
  // Only drop, skip, reject or an empty value pass this check. An empty value becomes "reject"
  // below.
  if (!non_ip_query.empty() && non_ip_query != "drop" && non_ip_query != "skip" && non_ip_query != "reject")
    return Error::New(kPackage, "unknown \"nonIPQuery\": " + non_ip_query);
  c.non_ip_query = non_ip_query.empty() ? "reject" : non_ip_query;
  c.block_types = block_types;
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
