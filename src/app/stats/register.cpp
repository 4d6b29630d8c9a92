#include "app/stats/register.h"

#include "app/stats/config.h"
#include "common/registry.h"

namespace vexlo::app::stats {

// The statistics manager is not part of this build: a document asking for it is refused
// when the engine is built, rather than running with nothing counted.
Status Register() {
  return common::RegisterConfig<Config>([](const common::ValueContext&, Config&) -> Result<std::shared_ptr<common::Object>> {
    return Error::New("app/stats", "stats is not supported by this build");
  });
}

}  // namespace vexlo::app::stats
