#pragma once
// Engine objects and the capabilities they may have. Creators (common/registry.h) return an
// Object; callers find out what it can do with dynamic_cast. The capability bases inherit
// Object virtually, so one class may combine several of them.
#include "common/result.h"

namespace vexlo::common {

class Object {
 public:
  virtual ~Object() = default;
};

// An object that holds resources until closed.
class Closable : public virtual Object {
 public:
  virtual Status Close() = 0;
};

// An object whose pending operations can be cut short.
class Interruptible : public virtual Object {
 public:
  virtual void Interrupt() = 0;
};

// An object with a life: started, then closed.
class Runnable : public virtual Closable {
 public:
  virtual Status Start() = 0;
};

}  // namespace vexlo::common
