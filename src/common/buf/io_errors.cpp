#include "common/buf/io_errors.h"

namespace vexlo::common::buf {

// Sentinels (here and elsewhere) are made once and never destroyed: io threads of the
// process-wide pool may still hand them out while the process runs its exit handlers.

const Error& eof() {
  static const Error& e = *new Error(Error::New("EOF"));
  return e;
}
const Error& UnexpectedEof() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}
const Error& ClosedPipe() {
  static const Error& e = *new Error(Error::New("io: read/write on closed pipe"));
  return e;
}
const Error& IoTimeout() {
  static const Error& e = *new Error(Error::New("IO timeout"));
  return e;
}
const Error& DeadlineExceeded() {
  static const Error& e = *new Error(Error::New("i/o timeout"));
  return e;
}

}  // namespace vexlo::common::buf
