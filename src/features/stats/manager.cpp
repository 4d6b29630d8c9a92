/*
 * Implements the no-op statistics manager. Registering a counter, an online map or a channel under
 * any name fails with a not-implemented error.
 */
#include "features/stats/manager.h"

namespace vexlo::features::stats {

namespace {
Error NotImplemented() { return Error::New("features/stats", "not implemented"); }
}  // namespace

Result<std::shared_ptr<Counter>> NoopManager::RegisterCounter(std::string_view) { return NotImplemented(); }
Result<std::shared_ptr<OnlineMap>> NoopManager::RegisterOnlineMap(std::string_view) { return NotImplemented(); }
Result<std::shared_ptr<Channel>> NoopManager::RegisterChannel(std::string_view) { return NotImplemented(); }

}  // namespace vexlo::features::stats
