#include "common/buf/io_errors.h"

namespace vexlo::common::buf {

const Error& eof() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& UnexpectedEof() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ClosedPipe() {
  static const Error e = Error::New("io: read/write on closed pipe");
  return e;
}
const Error& IoTimeout() {
  static const Error e = Error::New("IO timeout");
  return e;
}
const Error& DeadlineExceeded() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

}  // namespace vexlo::common::buf
