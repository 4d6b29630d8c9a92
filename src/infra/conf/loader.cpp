/*
 * Keeps two registries, one for inbound and one for outbound, that map lower-cased protocol names
 * to factories for their settings records, and loads a protocol's settings object through them.
 * Registering takes a table's lock exclusively. A lookup takes the lock shared, copies the factory
 * out, and then makes and decodes the settings after the lock is released. Each table also lists
 * the names the document format knows, so a name with no factory can be reported as unsupported by
 * this build rather than unknown. The detour helpers wrap loading and building with messages that
 * name the direction and the protocol.
 */
#include "infra/conf/loader.h"

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "infra/conf/extensions.h"

namespace vexlo::infra::conf {

namespace {

struct Table {
  std::shared_mutex mu;
  std::map<std::string, SettingsFactory, std::less<>> factories;
  // Every name the document format knows for this direction, built here or not.
  std::set<std::string_view, std::less<>> known;
};

// The tables are function-local statics created on first use, so protocol packages can register
// from their own start-up code in any order.
Table& InboundTable() {
  static Table t{{}, {}, {"socks", "mixed", "tunnel", "dokodemo-door", "http", "shadowsocks", "vless", "vmess", "trojan",
                          "wireguard", "hysteria", "tun"}};
  return t;
}
Table& OutboundTable() {
  static Table t{{}, {}, {"freedom", "direct", "blackhole", "block", "vless", "vmess", "trojan", "shadowsocks",
                          "socks", "http", "loopback", "dns", "wireguard", "hysteria"}};
  return t;
}

Status Register(Table& t, std::string name, SettingsFactory factory) {
  name = ToLower(name);
  std::unique_lock lock(t.mu);
  if (!t.factories.emplace(name, std::move(factory)).second)
    return Error::New(kPackage, name + " already registered.").AtError();
  return {};
}

Result<std::unique_ptr<ProtocolSettings>> Load(Table& t, std::string_view name, const RawJSON& settings) {
  std::string id = ToLower(name);
  SettingsFactory factory;
  {
    std::shared_lock lock(t.mu);
    auto it = t.factories.find(id);
    if (it == t.factories.end())
      return t.known.count(id) ? Unsupported(id) : Error::New(kPackage, "unknown config id: " + id);
    // The factory is copied so that the lock is not held while the settings are made and decoded.
    factory = it->second;
  }
  auto s = factory();
  Decoder d(settings.doc);
  if (auto err = s->Decode(d, settings.value)) return err;
  return s;
}

}  // namespace

Status RegisterInboundSettings(std::string name, SettingsFactory factory) {
  return Register(InboundTable(), std::move(name), std::move(factory));
}
Status RegisterOutboundSettings(std::string name, SettingsFactory factory) {
  return Register(OutboundTable(), std::move(name), std::move(factory));
}

Result<std::unique_ptr<ProtocolSettings>> LoadInboundSettings(std::string_view name, const RawJSON& settings) {
  return Load(InboundTable(), name, settings);
}
Result<std::unique_ptr<ProtocolSettings>> LoadOutboundSettings(std::string_view name, const RawJSON& settings) {
  return Load(OutboundTable(), name, settings);
}

Result<std::unique_ptr<ProtocolSettings>> LoadDetourSettings(std::string_view direction, const std::string& protocol,
                                                             const std::optional<RawJSON>& settings) {
  // Without a settings object, an empty JSON object is decoded instead, with no document attached.
  RawJSON raw = settings ? *settings : RawJSON{vexlo::common::json::Value::object(), nullptr};
  // Any direction other than "inbound" uses the outbound table.
  auto loaded = direction == "inbound" ? LoadInboundSettings(protocol, raw) : LoadOutboundSettings(protocol, raw);
  if (!loaded)
    return Error::New(kPackage, "failed to load " + std::string(direction) + " detour config for protocol " + protocol)
        .Base(loaded.error());
  return loaded;
}

Result<common::serial::TypedMessage> BuildDetourSettings(std::string_view direction, const std::string& protocol,
                                                         const ProtocolSettings& settings) {
  auto built = settings.Build();
  if (!built)
    return Error::New(kPackage, "failed to build " + std::string(direction) + " handler for protocol " + protocol)
        .Base(built.error());
  return built;
}

}  // namespace vexlo::infra::conf
