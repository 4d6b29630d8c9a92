#pragma once
#include "common/errors/error.h"

namespace vexlo::common::errors {

// "not enough information for making a decision": a sniffer or matcher cannot decide yet
// and wants more bytes. Compare with Error::Is.
const Error& not_enough_information();

// "protocol matches, but need more data to complete sniffing": a sniffer recognised its
// protocol and is waiting for the rest of the handshake. Unlike not_enough_information()
// it does not count as a failed sniffing attempt. Compare with Error::Is.
const Error& need_more_data();

}  // namespace vexlo::common::errors
