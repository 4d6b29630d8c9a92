#pragma once
// Contracts of outbound handlers and of the feature that holds them by tag. The first handler
// added is the default one.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/value_context.h"
#include "common/result.h"
#include "common/serial/typed_message.h"
#include "features/feature.h"
#include "common/buf/link.h"

namespace vexlo::common::session {
class ConnectionContext;
}

namespace vexlo::features::outbound {

// One outbound handler: carries dispatched connections with its protocol.
class Handler : public virtual common::Runnable {
 public:
  virtual std::string Tag() const = 0;
  // Carries one dispatched connection over `link`, on the connection's io thread, until it
  // ends. Returns the failure that was also passed to the connection's originator, or none
  // (a clean end). This default refuses the link.
  virtual asio::awaitable<Status> Dispatch(std::shared_ptr<common::session::ConnectionContext> ctx, common::buf::Link link);
  virtual std::optional<common::serial::TypedMessage> SenderSettings() const = 0;
  virtual common::serial::TypedMessage ProxySettings() const = 0;
};

class Manager : public Feature {
 public:
  FeatureType Type() const final { return TypeOf<Manager>(); }
  virtual Status AddHandler(const common::ValueContext& ctx, std::shared_ptr<Handler> handler) = 0;
  // Null when there is none.
  virtual std::shared_ptr<Handler> GetDefaultHandler() = 0;
  virtual std::shared_ptr<Handler> GetHandler(std::string_view tag) = 0;
  virtual std::vector<std::shared_ptr<Handler>> ListHandlers(const common::ValueContext& ctx) = 0;
  virtual Status RemoveHandler(const common::ValueContext& ctx, std::string_view tag) = 0;
};

}  // namespace vexlo::features::outbound
