#pragma once
// Where an HTTP/1.1 message body ends. A proxy relays bodies byte for byte in their original
// transfer coding; these pieces only find the body's end in the byte stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/protocol/http/message.h"
#include "common/result.h"

namespace vexlo::common::protocol::http {

struct BodyFraming {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  uint64_t length = 0;       // kLength
  std::string coding;        // kChunked: the Transfer-Encoding value as received
  // The body's length is known in advance or marked in the stream (the connection can carry
  // another message after it).
  bool Delimited() const { return kind != kUntilClose; }
};

// A request's body framing. Transfer-Encoding must end in "chunked"; a request carrying both
// Transfer-Encoding and Content-Length is refused (they could be read differently by the next
// hop); several Content-Length values must agree.
Result<BodyFraming> RequestFraming(const RequestHead& req);
// A response's body framing for a request with `request_method`: none for HEAD and for the
// status codes 1xx, 204 and 304; Transfer-Encoding (ending in "chunked") wins over
// Content-Length; otherwise Content-Length; otherwise the body runs until the connection
// closes.
Result<BodyFraming> ResponseFraming(const ResponseHead& resp, std::string_view request_method);

// Puts back the framing fields (after RemoveHopByHopHeaders dropped Transfer-Encoding) so
// that the relayed body keeps its framing.
void RestoreFraming(Header& h, const BodyFraming& f);

// Finds the end of a body in the bytes that follow the head, chunk by chunk.
class BodyCutter {
 public:
  explicit BodyCutter(const BodyFraming& f);
  // How many leading bytes of `in` belong to the body; fewer than in.size() only when the
  // body ends inside `in`. Malformed chunked framing is an error.
  Result<size_t> Feed(std::span<const uint8_t> in);
  bool Done() const { return done_; }
  // The stream ended: fine only for a body that runs until the close, or one already done.
  bool CompleteAtEOF() const { return done_ || kind_ == BodyFraming::kUntilClose; }

 private:
  enum class State { kSizeLine, kData, kDataEnd, kTrailerLine };
  Error LineDone();

  BodyFraming::Kind kind_;
  uint64_t remaining_ = 0;
  bool done_ = false;
  State state_ = State::kSizeLine;
  std::string line_;
  bool cr_ = false;
  size_t trailer_bytes_ = 0;
};

}  // namespace vexlo::common::protocol::http
