/*
 * Keeps a process-wide table that maps a transport protocol's name to a function creating that
 * transport's default settings record. StreamConfig uses it to find the protocol, transport
 * settings and security settings in effect. Registration adds creators, and CreateTransportConfig
 * looks them up. GetTransportSettingsFor falls back to that lookup when the stream gives no
 * settings for a protocol.
 */
#include "transport/internet/config.h"

#include "transport/internet/named_registry.h"

namespace vexlo::transport::internet {

namespace {

constexpr std::string_view kPkg = "transport/internet";

// A function-local static is built on its first call, so a registration made at any point of
// process start finds the table already constructed.
NamedRegistry<ConfigCreator>& creators() {
  static NamedRegistry<ConfigCreator> r;
  return r;
}

}  // namespace

Status RegisterProtocolConfigCreator(std::string name, ConfigCreator creator) {
  std::string duplicate = "protocol " + name + " is already registered";
  return creators().Add(std::move(name), std::move(creator), std::move(duplicate));
}

Result<common::serial::AnyRecord> CreateTransportConfig(std::string_view name) {
  const ConfigCreator* c = creators().Find(name);
  if (!c) return Error::New(kPkg, "unknown transport protocol: " + std::string(name));
  return (*c)();
}

std::string GetEffectiveProtocol(const StreamConfig* config) {
  // A null record and an empty name both mean "tcp", so a stream without settings dials raw TCP.
  if (!config || config->protocol_name.empty()) return "tcp";
  return config->protocol_name;
}

std::string StreamConfig::GetEffectiveProtocol() const { return internet::GetEffectiveProtocol(this); }

Result<common::serial::AnyRecord> StreamConfig::GetTransportSettingsFor(std::string_view name) const {
  for (const auto& t : transport_settings) {
    if (t.protocol_name != name) continue;
    // An entry that names the protocol but carries no settings record gets the registered
    // defaults, the same as having no entry at all.
    if (!t.settings) return CreateTransportConfig(name);
    return common::serial::GetInstance(*t.settings);
  }
  return CreateTransportConfig(name);
}

Result<common::serial::AnyRecord> StreamConfig::GetEffectiveTransportSettings() const {
  return GetTransportSettingsFor(GetEffectiveProtocol());
}

Result<common::serial::AnyRecord> StreamConfig::GetEffectiveSecuritySettings() const {
  for (const auto& s : security_settings)
    if (s.type == security_type) return common::serial::GetInstance(s);
  return common::serial::GetInstance(security_type);
}

}  // namespace vexlo::transport::internet
