/*
 * Registers the proxyman pieces in a fixed order: the four setting records, the inbound and
 * outbound handler creators, then creators that build an inbound or outbound manager from a
 * context. The first failure stops the sequence and is returned.
 */
#include "app/proxyman/register.h"

#include "app/proxyman/config.h"
#include "app/proxyman/inbound/always.h"
#include "app/proxyman/inbound/manager.h"
#include "app/proxyman/outbound/handler.h"
#include "app/proxyman/outbound/manager.h"
#include "common/registry.h"

namespace vexlo::app::proxyman {

Status Register() {
  // All four record registrations run before the loop looks at any result, because the initializer
  // list evaluates every call; only the first error is returned.
  for (auto err : {common::serial::RegisterRecord<ReceiverConfig>(), common::serial::RegisterRecord<SenderConfig>(),
                   common::serial::RegisterRecord<SniffingConfig>(), common::serial::RegisterRecord<MultiplexingConfig>()})
    if (err) return err;
  if (auto err = inbound::RegisterHandlerCreator()) return err;
  if (auto err = outbound::RegisterHandlerCreator()) return err;
  if (auto err = common::RegisterConfig<InboundConfig>(
          [](const common::ValueContext& ctx, InboundConfig&) -> Result<std::shared_ptr<common::Object>> {
            return std::shared_ptr<common::Object>(std::make_shared<inbound::Manager>(ctx));
          }))
    return err;
  return common::RegisterConfig<OutboundConfig>(
      [](const common::ValueContext& ctx, OutboundConfig&) -> Result<std::shared_ptr<common::Object>> {
        return std::shared_ptr<common::Object>(std::make_shared<outbound::Manager>(ctx));
      });
}

}  // namespace vexlo::app::proxyman
