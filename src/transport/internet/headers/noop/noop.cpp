/*
 * Enters the two no-op header records into the config registry, each with a creator that builds a
 * fresh object which leaves packets or connections as they are.
 */
#include "transport/internet/headers/noop/noop.h"

#include "common/registry.h"

namespace vexlo::transport::internet::headers::noop {

Status Register() {
  // A failure entering the packet record returns at once, so the connection record is then not
  // entered.
  if (auto err = common::RegisterConfig<Config>([](const common::ValueContext&, Config&) -> Result<std::shared_ptr<common::Object>> {
        return std::shared_ptr<common::Object>(std::make_shared<NoOpHeader>());
      }))
    return err;
  return common::RegisterConfig<ConnectionConfig>(
      [](const common::ValueContext&, ConnectionConfig&) -> Result<std::shared_ptr<common::Object>> {
        return std::shared_ptr<common::Object>(std::make_shared<NoOpConnectionHeader>());
      });
}

}  // namespace vexlo::transport::internet::headers::noop
