#pragma once
// The stream errors every reader and writer shares. Compare with Error::Is.
#include "common/errors/error.h"

namespace vexlo::common::buf {

// End of stream: "EOF". Not a failure; Copy treats it as a clean end.
const Error& eof();
// A stream that ended inside a record: "unexpected EOF".
const Error& UnexpectedEof();
// Use of a closed or interrupted pipe or connection: "io: read/write on closed pipe".
const Error& ClosedPipe();
// A timed read that gave up: "IO timeout".
const Error& IoTimeout();
// A connection deadline that passed: "i/o timeout".
const Error& DeadlineExceeded();

// True when the innermost cause of `e` is end of stream.
inline bool IsEof(const Error& e) { return e && e.Cause().Same(eof()); }

}  // namespace vexlo::common::buf
