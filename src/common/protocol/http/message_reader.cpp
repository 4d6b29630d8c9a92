/*
 * Reads messages from a buf::Reader and keeps the bytes read but not yet used in held_. ReadHead
 * gathers a head into one string fed to a HeadParser. ReadBody passes a body on buffer by buffer
 * through a BodyCutter. Whatever lies past the head or body end stays in held_ for the next call
 * or for TakeHeld.
 */
#include "common/protocol/http/message_reader.h"

#include "common/buf/io_errors.h"

namespace vexlo::common::protocol::http {

MessageReader::MessageReader(std::shared_ptr<buf::Reader> r, buf::MultiBuffer held)
    : r_(std::move(r)), held_(std::move(held)) {}

asio::awaitable<Error> MessageReader::fill() {
  // An error that arrived together with data was held back so that data could be used first; it is
  // reported now without another read.
  if (pending_) co_return std::exchange(pending_, Error());
  buf::ReadResult rr = co_await r_->ReadMultiBuffer();
  bool got = !rr.mb.IsEmpty();
  buf::MergeMulti(held_, std::move(rr.mb));
  if (rr.err) {
    if (!got) co_return rr.err;
    pending_ = rr.err;
  }
  co_return Error();
}

// Drops the first n held bytes across buffer boundaries, then any empty buffers left at the front.
void MessageReader::consume(size_t n) {
  while (n > 0 && held_.size() > 0) {
    auto* b = held_.front();
    size_t len = static_cast<size_t>(b->Len());
    if (len <= n) {
      n -= len;
      held_.EraseFront(1);
    } else {
      b->Advance(static_cast<int32_t>(n));
      n = 0;
    }
  }
  while (held_.size() > 0 && held_.front()->IsEmpty()) held_.EraseFront(1);
}

// The head is collected in one contiguous text and parsed as it grows: the parser examines
// only the bytes that are new. Buffers are returned to the pool as soon as their bytes are
// copied, so a head trickled in tiny reads does not hold one buffer per read.
asio::awaitable<Error> MessageReader::ReadHead(HeadParser& parser, std::string* raw) {
  std::string acc;
  auto take_held = [&] {
    for (auto* b : held_) acc.append(b->view());
    held_.release();
  };
  take_held();
  while (true) {
    // The parser is always given all of acc, since each call's data must extend the data of the
    // previous call.
    if (!acc.empty()) {
      HeadParse r = parser.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(acc.data()), acc.size()));
      if (r.status == HeadParse::kDone) {
        // Bytes after the head's end go back into held_, so the body or the next message starts
        // with them.
        buf::MergeBytes(held_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(acc.data()) + r.consumed,
                                                        acc.size() - r.consumed));
        if (raw) raw->assign(acc, 0, r.consumed);
        co_return Error();
      }
      if (r.status == HeadParse::kInvalid) co_return r.error;
    }
    Error err = co_await fill();
    if (err) {
      // Blank lines alone do not start a message.
      bool started = acc.find_first_not_of("\r\n") != std::string::npos;
      if (started && buf::IsEof(err)) co_return buf::UnexpectedEof();
      co_return err;
    }
    take_held();
  }
}

asio::awaitable<Result<RequestHead>> MessageReader::ReadRequestHead() {
  HeadParser parser(HeadParser::Kind::kRequest);
  if (Error err = co_await ReadHead(parser, nullptr)) co_return err;
  co_return std::move(parser.request());
}

asio::awaitable<Result<ResponseHead>> MessageReader::ReadResponseHead(std::string* raw) {
  HeadParser parser(HeadParser::Kind::kResponse);
  if (Error err = co_await ReadHead(parser, raw)) co_return err;
  co_return std::move(parser.response());
}

asio::awaitable<buf::ReadResult> MessageReader::ReadBody(BodyCutter& cutter) {
  buf::ReadResult out;
  if (cutter.Done()) co_return out;
  if (held_.IsEmpty()) {
    held_.release();
    Error err = co_await fill();
    if (err) {
      // End of stream completes a body that CompleteAtEOF accepts; for any other body it becomes
      // UnexpectedEof.
      out.err = buf::IsEof(err) && !cutter.CompleteAtEOF() ? buf::UnexpectedEof() : err;
      co_return out;
    }
  }
  while (held_.size() > 0 && !cutter.Done()) {
    auto* b = held_.front();
    auto n = cutter.Feed(b->Bytes());
    if (!n) {
      out.err = n.error();
      co_return out;
    }
    if (*n == static_cast<size_t>(b->Len())) {
      out.mb.push_back(held_.pop_front());
      continue;
    }
    // The body ends inside this buffer: its tail stays held.
    auto tail = b->Bytes().subspan(*n);
    auto rest = buf::Buffer::NewWithSize(tail.size());
    rest->Write(tail);
    (void)b->Resize(0, static_cast<int32_t>(*n));
    if (*n > 0) {
      out.mb.push_back(held_.pop_front());
    } else {
      held_.EraseFront(1);
    }
    // The tail is placed in front of the rest of held_, so byte order is kept.
    buf::MultiBuffer kept(std::move(rest));
    buf::MergeMulti(kept, std::move(held_));
    held_ = std::move(kept);
    break;
  }
  co_return out;
}

buf::MultiBuffer MessageReader::TakeHeld() {
  buf::MultiBuffer out = std::move(held_);
  held_ = buf::MultiBuffer();
  return out;
}

}  // namespace vexlo::common::protocol::http
