#pragma once
// The dispatcher contract: hands each inbound connection to an outbound. (The dispatching
// operations come with the in-memory pipes that make links.)
#include "features/feature.h"

namespace vexlo::features::routing {

class Dispatcher : public Feature {
 public:
  FeatureType Type() const final { return TypeOf<Dispatcher>(); }
};

}  // namespace vexlo::features::routing
