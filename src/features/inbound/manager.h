#pragma once
// Contracts of inbound handlers and of the feature that holds them by tag.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/value_context.h"
#include "common/result.h"
#include "common/serial/typed_message.h"
#include "features/feature.h"

namespace vexlo::features::inbound {

// One inbound handler: listens on the endpoints of its record and hands connections on.
class Handler : public virtual common::Runnable {
 public:
  virtual std::string Tag() const = 0;
  virtual common::serial::TypedMessage ReceiverSettings() const = 0;
  virtual common::serial::TypedMessage ProxySettings() const = 0;
};

class Manager : public Feature {
 public:
  FeatureType Type() const final { return TypeOf<Manager>(); }
  virtual Status AddHandler(const common::ValueContext& ctx, std::shared_ptr<Handler> handler) = 0;
  virtual Result<std::shared_ptr<Handler>> GetHandler(const common::ValueContext& ctx, std::string_view tag) = 0;
  virtual std::vector<std::shared_ptr<Handler>> ListHandlers(const common::ValueContext& ctx) = 0;
  virtual Status RemoveHandler(const common::ValueContext& ctx, std::string_view tag) = 0;
};

}  // namespace vexlo::features::inbound
