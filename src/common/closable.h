#pragma once
// Closing and interrupting objects whose capabilities are known only at run time.
#include <memory>
#include <vector>

#include "common/object.h"

namespace vexlo::common {

// Closes the object if it can be closed; otherwise no error.
Status Close(Object& obj);
// Interrupts the object if it can be interrupted, else closes it if it can be closed.
Status Interrupt(Object& obj);
// Close for an object that may be absent.
Status CloseIfExists(Object* obj);

// The same for objects that are not engine Objects (readers, writers, connections): any
// polymorphic pointer, asked for its capabilities with dynamic_cast.
template <class T>
Status CloseIfClosable(T* obj) {
  if (auto* c = dynamic_cast<Closable*>(obj)) return c->Close();
  return {};
}
template <class T>
Status InterruptOrClose(T* obj) {
  if (auto* i = dynamic_cast<Interruptible*>(obj)) {
    i->Interrupt();
    return {};
  }
  return CloseIfClosable(obj);
}

// A list of closables closed together, in list order. Every member is closed even when an
// earlier one fails; the failures come back as one combined error ("multierr: a | b | ").
class ChainedClosable : public Closable {
 public:
  ChainedClosable() = default;
  explicit ChainedClosable(std::vector<std::shared_ptr<Closable>> members) : members_(std::move(members)) {}
  void Add(std::shared_ptr<Closable> c) { members_.push_back(std::move(c)); }
  Status Close() override;

 private:
  std::vector<std::shared_ptr<Closable>> members_;
};

}  // namespace vexlo::common
