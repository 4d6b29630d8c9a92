#pragma once
// Optional capabilities that readers, writers and connections may offer. Code that holds a
// plain Reader or Writer asks for them with dynamic_cast (as the helpers below do).
#include "common/result.h"

namespace vexlo::common {

class Closable {
 public:
  virtual ~Closable() = default;
  virtual Status Close() = 0;
};

// Interrupt: stop at once, waking every waiter, and drop what is queued.
class Interruptible {
 public:
  virtual ~Interruptible() = default;
  virtual void Interrupt() = 0;
};

// Closes `obj` when it can be closed.
template <class T>
Status close_if_closable(T* obj) {
  if (auto* c = dynamic_cast<Closable*>(obj)) return c->Close();
  return {};
}

// Interrupts `obj`; falls back to closing it when it cannot be interrupted.
template <class T>
Status interrupt_or_close(T* obj) {
  if (auto* i = dynamic_cast<Interruptible*>(obj)) {
    i->Interrupt();
    return {};
  }
  return close_if_closable(obj);
}

}  // namespace vexlo::common
