#pragma once
// Name server connections as flows through the routing dispatcher: routing rules apply to
// them like to any other connection (by the inbound tag the DNS client gives its queries, by
// the "dns" protocol), so in tunnel mode no query leaves outside the routes.
#include <memory>
#include <mutex>
#include <string>

#include "app/dns/nameserver.h"
#include "common/value_context.h"

namespace vexlo::features::routing {
class Dispatcher;
}

namespace vexlo::app::dns {

// The dispatcher, filled in once the instance has one. Held weakly: the dispatcher's router
// asks the DNS client, and the DNS client must not keep the dispatcher alive.
class DispatcherRef {
 public:
  void set(const std::shared_ptr<features::routing::Dispatcher>& d);
  std::shared_ptr<features::routing::Dispatcher> get() const;

 private:
  mutable std::mutex mu_;
  std::weak_ptr<features::routing::Dispatcher> d_;
};

// Dials through the dispatcher: each connection is a flow whose session carries the inbound
// tag `tag` and the content protocol "dns" with name resolution skipped.
DialFunc RoutedDial(std::shared_ptr<DispatcherRef> ref, std::string tag, common::ValueContext engine);

}  // namespace vexlo::app::dns
