// For fuzz targets over parsers that do no I/O: the coroutine reader that the address codec
// also offers is never called there. (Compiled without coverage instrumentation.)
#include "common/buf/reader.h"

namespace vexlo::common::buf {
asio::awaitable<Status> ReadFullFrom(std::shared_ptr<ByteReader>, Buffer*, int32_t) {
  co_return Error::New("fuzz", "no I/O in the fuzz target");
}
}  // namespace vexlo::common::buf
