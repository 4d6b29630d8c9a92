#pragma once
// Reads HTTP/1.1 messages from a multi-buffer reader: heads are parsed incrementally as
// their bytes arrive, bodies are handed on as the same buffers (cut at the body's end), and
// whatever follows a message stays held for the next one.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/protocol/http/body.h"
#include "common/protocol/http/head_parser.h"
#include "common/protocol/http/message.h"

namespace vexlo::common::protocol::http {

class MessageReader {
 public:
  explicit MessageReader(std::shared_ptr<buf::Reader> r, buf::MultiBuffer held = {});

  // One head. Errors: the reader's own (end of stream when the stream ends before a head
  // starts), "unexpected EOF" for a stream ending inside a head, or the parse error.
  asio::awaitable<Result<RequestHead>> ReadRequestHead();
  // `raw` (may be null) receives the head's bytes as they were read.
  asio::awaitable<Result<ResponseHead>> ReadResponseHead(std::string* raw = nullptr);

  // The next piece of a body; an empty list once `cutter` says the body is complete. A
  // stream that ends inside a delimited body is "unexpected EOF"; a body that runs until
  // the close ends with end of stream (the error eof()).
  asio::awaitable<buf::ReadResult> ReadBody(BodyCutter& cutter);

  // The bytes read but not consumed, leaving none held.
  buf::MultiBuffer TakeHeld();
  bool HasHeld() const { return !held_.IsEmpty(); }
  const std::shared_ptr<buf::Reader>& inner() const { return r_; }

 private:
  asio::awaitable<Error> ReadHead(HeadParser& parser, std::string* raw);
  // Reads more into `held_`; an error when the stream has ended.
  asio::awaitable<Error> fill();
  void consume(size_t n);

  std::shared_ptr<buf::Reader> r_;
  buf::MultiBuffer held_;
  Error pending_;  // an error that came together with data
};

}  // namespace vexlo::common::protocol::http
