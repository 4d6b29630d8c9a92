#pragma once
// Feature: one service of an engine instance (log, dispatcher, handler managers, router,
// DNS, policy, statistics ...). Each feature contract (an abstract class such as
// features::policy::Manager) is identified by its FeatureType, the C++ type of the
// contract; Type() of a feature names the contract it fulfils:
//
//   class Manager : public features::Feature {
//    public:
//     features::FeatureType Type() const final { return features::TypeOf<Manager>(); }
//     ...
//   };
//
// A callback given to core::RequireFeatures names the contracts it needs by its parameter
// types (std::shared_ptr<Contract>).
#include <typeindex>

#include "common/object.h"

namespace vexlo::features {

using FeatureType = std::type_index;

template <class Contract>
FeatureType TypeOf() {
  return typeid(Contract);
}

class Feature : public virtual common::Runnable {
 public:
  virtual FeatureType Type() const = 0;
};

}  // namespace vexlo::features
