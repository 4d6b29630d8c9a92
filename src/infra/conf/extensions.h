#pragma once
// Builders of document sections that live with their features (routing, DNS, fake DNS,
// observatories, the management interface, stream settings, sniffing, mux ...). Each feature
// package sets its builder at process start, from its register function:
//
//   infra::conf::Extensions().routing = [](const RawJSON& section) -> Result<TypedMessage> {...};
//
// A section that is present in a document while its builder is not set fails with
// "<section> is not supported by this build".
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/proxyman/config.h"
#include "common/serial/typed_message.h"
#include "infra/conf/decoder.h"

namespace vexlo::infra::conf {

struct Config;

// Builds one top-level section into its app record.
using SectionBuilder = std::function<Result<common::serial::TypedMessage>(const RawJSON& section)>;

// Stream settings of an inbound or outbound. `dialer_proxy` (outbounds only, may be empty)
// is a tag to put into the socket options as dialer proxy; settings are made when absent.
struct BuiltStreamSettings {
  std::shared_ptr<const transport::internet::StreamConfig> config;
  std::string security_type;  // e.g. "fenk.transport.internet.tls.Config"; empty: none
};
using StreamSettingsBuilder =
    std::function<Result<BuiltStreamSettings>(const RawJSON* stream_settings, std::string_view dialer_proxy)>;

using SniffingBuilder = std::function<Result<app::proxyman::SniffingConfig>(const RawJSON& sniffing)>;
using MuxBuilder = std::function<Result<app::proxyman::MultiplexingConfig>(const RawJSON& mux)>;

// A stage that may rewrite the decoded document before it is built.
struct PostProcessingStage {
  std::string name;
  std::function<Status(Config& document)> process;
};

struct ExtensionBuilders {
  SectionBuilder api, metrics, routing, dns, reverse, fake_dns, observatory, burst_observatory;
  StreamSettingsBuilder stream_settings;
  SniffingBuilder sniffing;
  MuxBuilder mux;
  std::vector<PostProcessingStage> post_processing;
};

// The process-wide builders; set at process start, read afterwards.
ExtensionBuilders& Extensions();

// "<what> is not supported by this build"
Error Unsupported(std::string_view what);

}  // namespace vexlo::infra::conf
