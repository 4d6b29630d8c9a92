/*
 * Decodes the top-level document and turns it into the engine's core::Config. Decoding reads typed
 * sections through ObjectReader and keeps the remaining object sections raw. Build then runs the
 * registered post-processing stages on a copy. It builds each present raw section with its
 * Extensions() builder into an ordered list of app messages, then builds every inbound and
 * outbound, stopping at the first error.
 */
#include "infra/conf/config.h"

#include "app/dispatcher/default_dispatcher.h"
#include "app/proxyman/config.h"
#include "app/stats/config.h"
#include "common/errors/logging.h"
#include "infra/conf/extensions.h"

namespace vexlo::infra::conf {

namespace {

using common::serial::TypedMessage;

// An object section kept for its builder; another JSON type is a type mismatch.
Status KeepObject(Decoder& d, const vexlo::common::json::Value* v, std::optional<RawJSON>& out, bool list_too = false) {
  // An absent or null key is not an error.
  if (!v) return {};
  if (!v->IsObject() && !(list_too && v->IsArray())) return d.Mismatch(*v, list_too ? "an object or a list" : "an object");
  // Kept together with the decoder's document so that a builder can decode it later against the
  // same text.
  out = d.Keep(*v);
  return {};
}

// Builds a present section with its builder, wrapping a failure in `wrapper` (if any).
Status BuildSection(const std::optional<RawJSON>& section, const SectionBuilder& builder, std::string_view name,
                    std::string_view wrapper, std::vector<TypedMessage>& apps, bool front = false) {
  if (!section) return {};
  // A present section with no registered builder fails as unsupported.
  Result<TypedMessage> m = builder ? builder(*section) : Result<TypedMessage>(Unsupported(name));
  // An empty wrapper returns the builder's error unwrapped, as the observatory section does.
  if (!m) return wrapper.empty() ? m.error() : Error::New(kPackage, std::string(wrapper)).Base(m.error());
  if (front)
    apps.insert(apps.begin(), std::move(*m));
  else
    apps.push_back(std::move(*m));
  return {};
}

}  // namespace

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, Config& out) {
  ObjectReader r(d, v);
  r("log", out.log)("inbounds", out.inbounds)("outbounds", out.outbounds)("policy", out.policy)("version", out.version);
  // Stops before the raw sections once a typed field has failed.
  if (r.Done()) return r.Done();
  const std::pair<std::string_view, std::optional<RawJSON>*> objects[] = {
      {"transport", &out.transport}, {"routing", &out.routing}, {"dns", &out.dns},
      {"api", &out.api},             {"metrics", &out.metrics}, {"stats", &out.stats},
      {"reverse", &out.reverse},     {"observatory", &out.observatory}, {"burstObservatory", &out.burst_observatory},
  };
  for (const auto& [key, field] : objects)
    if (auto err = KeepObject(d, r.Find(key), *field)) return err;
  const auto* fake = r.Find("fakeDns");
  // A fakeDns of any other JSON type fails with its own message instead of a type mismatch.
  if (fake && !fake->IsNull() && !fake->IsObject() && !fake->IsArray())
    return Error::New(kPackage, "invalid fakedns config");
  return KeepObject(d, fake, out.fake_dns, true);
}

Result<core::Config> Config::Build() const {
  const auto& ext = Extensions();

  // Stages receive a copy, so post-processing can rewrite the document without changing *this.
  Config doc = *this;
  for (const auto& stage : ext.post_processing) {
    // The first rejecting stage ends the build, and its error is wrapped twice, once with the
    // stage name.
    if (auto err = stage.process(doc))
      return Error::New(kPackage, "failed to post-process configuration file")
          .Base(Error::New(kPackage, "Rejected by Postprocessing Stage " + stage.name).Base(err));
  }

  core::Config config;
  auto& apps = config.app;
  apps.push_back(common::serial::ToTypedMessage(app::dispatcher::Config{}));
  apps.push_back(common::serial::ToTypedMessage(app::proxyman::InboundConfig{}));
  apps.push_back(common::serial::ToTypedMessage(app::proxyman::OutboundConfig{}));

  if (auto err = BuildSection(doc.api, ext.api, "api", "failed to build API configuration", apps)) return err;
  if (auto err = BuildSection(doc.metrics, ext.metrics, "metrics", "failed to build metrics configuration", apps))
    return err;
  // Only presence matters: the stats section's contents are not read, and a default stats config
  // is added.
  if (doc.stats) apps.push_back(common::serial::ToTypedMessage(app::stats::Config{}));

  // Goes to the front, ahead of the dispatcher. fakeDns is later inserted at the front too, so the
  // final order starts with fakeDns, then log, then the dispatcher, inbound and outbound managers,
  // followed by the other sections in build order.
  apps.insert(apps.begin(), common::serial::ToTypedMessage(doc.log ? doc.log->Build() : DefaultLogConfig()));

  if (auto err = BuildSection(doc.routing, ext.routing, "routing", "failed to build routing configuration", apps))
    return err;
  if (auto err = BuildSection(doc.dns, ext.dns, "dns", "failed to build DNS configuration", apps)) return err;
  if (doc.policy) {
    auto p = doc.policy->Build();
    if (!p) return Error::New(kPackage, "failed to build policy configuration").Base(p.error());
    apps.push_back(common::serial::ToTypedMessage(std::move(*p)));
  }
  if (auto err = BuildSection(doc.reverse, ext.reverse, "reverse", "failed to build reverse configuration", apps))
    return err;
  if (auto err = BuildSection(doc.fake_dns, ext.fake_dns, "fakeDns", "failed to build fake DNS configuration", apps,
                              /*front=*/true))
    return err;
  if (auto err = BuildSection(doc.observatory, ext.observatory, "observatory", "", apps)) return err;
  if (auto err = BuildSection(doc.burst_observatory, ext.burst_observatory, "burstObservatory",
                              "failed to build burst observatory configuration", apps))
    return err;
  if (doc.version) apps.push_back(common::serial::ToTypedMessage(doc.version->Build()));

  // Checked after the apps are built, so an earlier section's error is reported first; an empty
  // transport object is accepted.
  if (doc.transport && !doc.transport->value.members().empty())
    return common::errors::PrintRemovedFeatureError("Global transport config", "streamSettings in inbounds and outbounds");

  for (const auto& in : doc.inbounds) {
    auto built = in.Build();
    // The failing inbound's tag is named in the error.
    if (!built) return Error::New(kPackage, "failed to build inbound config with tag " + in.tag).Base(built.error());
    config.inbound.push_back(std::move(*built));
  }
  for (const auto& out : doc.outbounds) {
    auto built = out.Build();
    if (!built) return Error::New(kPackage, "failed to build outbound config with tag " + out.tag).Base(built.error());
    config.outbound.push_back(std::move(*built));
  }
  return config;
}

}  // namespace vexlo::infra::conf
