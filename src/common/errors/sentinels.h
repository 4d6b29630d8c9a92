#pragma once
#include "common/errors/error.h"

namespace vexlo::errors {

// "not enough information for making a decision": a sniffer or matcher cannot decide yet
// and wants more bytes. Compare with Error::is.
const Error& not_enough_information();

}  // namespace vexlo::errors
