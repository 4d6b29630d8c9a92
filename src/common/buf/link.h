#pragma once
// Link: what a handler is given. It reads what the other side sent from `reader` and sends
// through `writer`. The dispatcher joins two pipes into a pair of links (one per side).
#include <memory>

#include "common/buf/io.h"

namespace vexlo::common::buf {

struct Link {
  std::shared_ptr<Reader> reader;
  std::shared_ptr<Writer> writer;
};

}  // namespace vexlo::common::buf
