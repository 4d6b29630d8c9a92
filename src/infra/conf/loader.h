#pragma once
// The protocol-name tables: for each inbound and each outbound protocol name, the settings
// record that its "settings" object is read into. The two tables are separate. A protocol
// package enters its names at process start, from its register function:
//
//   infra::conf::RegisterOutboundSettings<FreedomConfig>("freedom");
//   infra::conf::RegisterOutboundSettings<FreedomConfig>("direct");
//
// where FreedomConfig has a DecodeValue overload (decoder.h) and a `Build()` that gives the
// protocol's configuration record as a TypedMessage (or a Result of one).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/serial/typed_message.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

// A protocol's "settings" object, read and ready to build.
class ProtocolSettings {
 public:
  virtual ~ProtocolSettings() = default;
  virtual Status Decode(Decoder& d, const vexlo::common::json::Value& v) = 0;
  virtual Result<common::serial::TypedMessage> Build() const = 0;
  // Transparent forwarding only: whether the receiver follows redirects.
  virtual bool FollowRedirect() const { return false; }
  // Outbounds: told whether a security layer (TLS, REALITY) carries the connection, to warn
  // about settings that are unsafe without one.
  virtual void CheckTransport(bool /*secured*/) const {}
};

using SettingsFactory = std::function<std::unique_ptr<ProtocolSettings>()>;

// Names are lower case; entering a name twice fails.
Status RegisterInboundSettings(std::string name, SettingsFactory factory);
Status RegisterOutboundSettings(std::string name, SettingsFactory factory);

// Adapts a plain settings struct to ProtocolSettings.
template <class T>
class SettingsOf final : public ProtocolSettings {
 public:
  Status Decode(Decoder& d, const vexlo::common::json::Value& v) override { return vexlo::infra::conf::Decode(d, v, value_); }
  Result<common::serial::TypedMessage> Build() const override { return value_.Build(); }
  void CheckTransport(bool secured) const override {
    if constexpr (requires { value_.CheckTransport(secured); }) value_.CheckTransport(secured);
  }
  const T& value() const { return value_; }

 private:
  T value_;
};

template <class T>
Status RegisterInboundSettings(std::string name) {
  return RegisterInboundSettings(std::move(name), [] { return std::make_unique<SettingsOf<T>>(); });
}
template <class T>
Status RegisterOutboundSettings(std::string name) {
  return RegisterOutboundSettings(std::move(name), [] { return std::make_unique<SettingsOf<T>>(); });
}

// Makes the settings registered for `name` (matched without regard to case) and reads
// `settings` into them. A name the document format knows but this build has not entered fails
// with "<name> is not supported by this build"; any other name not in the table with
// "unknown config id: " + the lower-cased name.
Result<std::unique_ptr<ProtocolSettings>> LoadInboundSettings(std::string_view name, const RawJSON& settings);
Result<std::unique_ptr<ProtocolSettings>> LoadOutboundSettings(std::string_view name, const RawJSON& settings);

// For a detour ("inbound" or "outbound"): loads `settings` (or "{}") for the protocol, failing
// with "failed to load <direction> detour config for protocol <protocol>".
Result<std::unique_ptr<ProtocolSettings>> LoadDetourSettings(std::string_view direction, const std::string& protocol,
                                                             const std::optional<RawJSON>& settings);
// Builds loaded settings, failing with "failed to build <direction> handler for protocol <protocol>".
Result<common::serial::TypedMessage> BuildDetourSettings(std::string_view direction, const std::string& protocol,
                                                         const ProtocolSettings& settings);

}  // namespace vexlo::infra::conf
