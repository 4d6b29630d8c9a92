/*
 * Each sentinel is allocated once and never freed, so its node keeps one identity for Error::Is
 * until the program ends, including during static destruction.
 */
#include "common/errors/sentinels.h"

namespace vexlo::common::errors {

const Error& NotEnoughInformation() {
  static const Error& e = *new Error(Error::New("common", "not enough information for making a decision"));
  return e;
}

const Error& NeedMoreData() {
  static const Error& e = *new Error(Error::New("common", "protocol matches, but need more data to complete sniffing"));
  return e;
}

}  // namespace vexlo::common::errors
