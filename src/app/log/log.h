#pragma once
// The log feature: writes the engine's error, access and DNS logs as the "log" section says.
//
// Creating it makes it the process-wide log handler at once, so the log settings apply while
// the engine is still being built. Closing or destroying it removes it again (see
// common/log/handler.h); Start after Close puts it back.
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "app/log/config.h"
#include "app/log/mask.h"
#include "common/value_context.h"
#include "common/log/handler.h"
#include "common/log/writer.h"
#include "features/feature.h"

namespace vexlo::app::log {

class Instance final : public features::Feature, public std::enable_shared_from_this<Instance> {
 public:
  static Result<std::shared_ptr<Instance>> New(const common::ValueContext& ctx, const Config& config);
  ~Instance() override;

  features::FeatureType Type() const override { return features::TypeOf<Instance>(); }
  Status Start() override;
  Status Close() override;
  void Handle(const vexlo::common::log::Message& msg);

 private:
  Instance(common::ValueContext ctx, Config config) : ctx_(std::move(ctx)), config_(std::move(config)) {}
  Status OpenWriters();
  void Install();
  void Uninstall();

  common::ValueContext ctx_;
  const Config config_;
  std::optional<AddressMask> mask_;
  std::shared_mutex mu_;
  bool active_ = false;
  std::shared_ptr<vexlo::common::log::GeneralWriter> error_writer_;
  std::shared_ptr<vexlo::common::log::GeneralWriter> access_writer_;
  std::mutex install_mu_;
  vexlo::common::log::HandlerToken token_ = 0;
};

}  // namespace vexlo::app::log
