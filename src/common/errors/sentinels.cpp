#include "common/errors/sentinels.h"

namespace vexlo::errors {

const Error& not_enough_information() {
  static const Error e = Error::New("common", "not enough information for making a decision");
  return e;
}

}  // namespace vexlo::errors
