/*
 * Finds close and interrupt capabilities with dynamic_cast; objects lacking them succeed with no
 * error, and Interrupt falls back to Close.
 */
#include "common/closable.h"

#include "common/errors/multi_error.h"

namespace vexlo::common {

Status Close(Object& obj) {
  if (auto* c = dynamic_cast<Closable*>(&obj)) return c->Close();
  return {};
}

Status Interrupt(Object& obj) {
  if (auto* i = dynamic_cast<Interruptible*>(&obj)) {
    i->Interrupt();
    return {};
  }
  return Close(obj);
}

Status CloseIfExists(Object* obj) { return obj ? Close(*obj) : Status{}; }

Status ChainedClosable::Close() {
  std::vector<Error> errs;
  for (auto& m : members_)
    if (m) errs.push_back(m->Close());
  return errors::Combine(errs);
}

}  // namespace vexlo::common
