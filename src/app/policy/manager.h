#pragma once
// The policy feature made from a "policy" section.
#include <map>
#include <memory>

#include "app/policy/config.h"
#include "features/policy/policy.h"

namespace vexlo::app::policy {

class Instance final : public features::policy::Manager {
 public:
  explicit Instance(const Config& config);
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // A configured level: the built-in policy with the level's time-outs, statistics switches
  // and buffer size; any other level: exactly the built-in policy.
  features::policy::Session ForLevel(uint32_t level) const override;
  features::policy::System ForSystem() const override { return system_; }

 private:
  std::map<uint32_t, Policy> levels_;
  features::policy::System system_;
};

// The session policy that one configured level gives.
features::policy::Session ToSession(const Policy& p);

}  // namespace vexlo::app::policy
