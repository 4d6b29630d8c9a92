#pragma once
// The inbound handler manager: holds inbound handlers by tag and starts and closes them.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/proxyman/handler_set.h"
#include "common/value_context.h"
#include "features/inbound/manager.h"

namespace vexlo::app::proxyman::inbound {

class Manager final : public features::inbound::Manager {
 public:
  explicit Manager(common::ValueContext ctx) : ctx_(std::move(ctx)) {}

  // A non-empty tag already present fails with "existing tag found: " + tag; while running
  // the handler is started at once and its start error is the result.
  Status AddHandler(const common::ValueContext& ctx, std::shared_ptr<features::inbound::Handler> handler) override;
  Result<std::shared_ptr<features::inbound::Handler>> GetHandler(const common::ValueContext& ctx, std::string_view tag) override;
  // Untagged handlers in order of addition, then the tagged ones.
  std::vector<std::shared_ptr<features::inbound::Handler>> ListHandlers(const common::ValueContext& ctx) override;
  // Closes and removes the handler; an empty or unknown tag fails with "not enough
  // information for making a decision".
  Status RemoveHandler(const common::ValueContext& ctx, std::string_view tag) override;
  // Starts the tagged handlers, then the untagged ones; the first failure is returned.
  Status Start() override;
  // Closes every handler; failures give "failed to close all handlers".
  Status Close() override;

 private:
  common::ValueContext ctx_;
  mutable std::shared_mutex access_;
  HandlerSet<features::inbound::Handler> handlers_;
  bool running_ = false;
};

}  // namespace vexlo::app::proxyman::inbound
