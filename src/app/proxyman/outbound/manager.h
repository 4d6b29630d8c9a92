#pragma once
// The outbound handler manager: holds outbound handlers by tag; the first one added is the
// default handler.
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/proxyman/handler_set.h"
#include "common/value_context.h"
#include "features/outbound/manager.h"

namespace vexlo::app::proxyman::outbound {

class Manager final : public features::outbound::Manager {
 public:
  explicit Manager(common::ValueContext ctx) : ctx_(std::move(ctx)) {}

  // A non-empty tag already present fails with "existing tag found: " + tag (and the handler
  // does not become the default); the first handler added is the default one.
  Status AddHandler(const common::ValueContext& ctx, std::shared_ptr<features::outbound::Handler> handler) override;
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() override;
  std::shared_ptr<features::outbound::Handler> GetHandler(std::string_view tag) override;
  std::vector<std::shared_ptr<features::outbound::Handler>> ListHandlers(const common::ValueContext& ctx) override;
  // Removes the tag and closes its handler; removing the default handler's tag leaves the
  // manager without default. An empty tag fails with "not enough information for making a
  // decision".
  Status RemoveHandler(const common::ValueContext& ctx, std::string_view tag) override;
  // The tags that begin with any of the selectors, in ascending byte order.
  std::vector<std::string> Select(const std::vector<std::string>& selectors);
  Status Start() override;
  // Closes every handler; the failures come back combined ("multierr: ...").
  Status Close() override;

 private:
  common::ValueContext ctx_;
  std::shared_mutex access_;
  std::shared_ptr<features::outbound::Handler> default_handler_;
  HandlerSet<features::outbound::Handler> handlers_;
  bool running_ = false;
  std::mutex cache_mu_;
  std::map<std::string, std::vector<std::string>> tags_cache_;
};

}  // namespace vexlo::app::proxyman::outbound
