#pragma once
#include "common/errors/error.h"

namespace vexlo::common::errors {

// "not enough information for making a decision": a sniffer or matcher cannot decide yet
// and wants more bytes. Compare with Error::Is.
const Error& NotEnoughInformation();

// "protocol matches, but need more data to complete sniffing": a sniffer recognised its
// protocol and is waiting for the rest of the handshake. Unlike NotEnoughInformation()
// it does not count as a failed sniffing attempt. Compare with Error::Is.
const Error& NeedMoreData();

}  // namespace vexlo::common::errors
