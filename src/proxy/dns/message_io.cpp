/*
 * Frames DNS messages over the engine's buffer streams. Datagram readers and writers treat each
 * buffer as one message, while stream readers and writers add or strip a 2-byte big-endian length
 * prefix. Each reader keeps data it has not yet returned in a member MultiBuffer and stores the
 * first read error in end_. That error is returned only after the cached data has been handed out.
 * Writers skip empty messages and send each message with a single WriteMultiBuffer call.
 */
#include "proxy/dns/message_io.h"

#include <cstring>

#include "common/buf/io_errors.h"

namespace vexlo::proxy::dns {

namespace buf = common::buf;

buf::BufferPtr CopyToBuffer(std::span<const uint8_t> p) {
  // A payload of up to kSize bytes gets a standard buffer; a larger one gets a buffer of its own
  // size.
  auto b = p.size() <= static_cast<size_t>(buf::kSize) ? buf::Buffer::New() : buf::Buffer::NewWithSize(p.size());
  b->Write(p);
  return b;
}

asio::awaitable<Result<buf::BufferPtr>> DatagramReader::ReadMessage() {
  while (true) {
    while (cache_.size() > 0) {
      auto b = cache_.pop_front();
      // Empty buffers are discarded, so a zero-length datagram is never returned as a message.
      if (!b->IsEmpty()) co_return std::move(b);
    }
    // The stored error is returned only once the cache is drained, and it is returned again on
    // every later call.
    if (end_) co_return end_;
    buf::ReadResult r = co_await r_->ReadMultiBuffer();
    // Buffers that arrive together with an error are merged first, so they are still delivered
    // before the error.
    buf::MergeMulti(cache_, std::move(r.mb));
    if (r.err) end_ = r.err;
  }
}

asio::awaitable<Status> DatagramWriter::WriteMessage(buf::BufferPtr message) {
  if (!message || message->IsEmpty()) co_return Status{};
  co_return co_await w_->WriteMultiBuffer(buf::MultiBuffer(std::move(message)));
}

asio::awaitable<bool> StreamReader::Fill(int64_t n) {
  while (pending_.Len() < n) {
    if (end_) co_return false;
    buf::ReadResult r = co_await r_->ReadMultiBuffer();
    buf::MergeMulti(pending_, std::move(r.mb));
    if (r.err) end_ = r.err;
  }
  co_return true;
}

asio::awaitable<Result<buf::BufferPtr>> StreamReader::ReadMessage() {
  if (!co_await Fill(2)) {
    // If the stream ends at a message boundary, end_ is returned unchanged; a lone prefix byte at
    // EOF becomes an unexpected EOF.
    if (pending_.Len() > 0 && buf::IsEof(end_)) co_return buf::UnexpectedEof();
    co_return end_;
  }
  uint8_t prefix[2];
  buf::SplitBytes(pending_, prefix);
  // For example, prefix bytes 0x01 0x2C give n = 300. The prefix cannot express more than 65535.
  const int32_t n = prefix[0] << 8 | prefix[1];
  const bool filled = co_await Fill(n);
  if (!filled) co_return buf::IsEof(end_) ? buf::UnexpectedEof() : end_;
  // A length of 0 passes Fill at once and yields an empty buffer.
  auto b = n <= buf::kSize ? buf::Buffer::New() : buf::Buffer::NewWithSize(static_cast<size_t>(n));
  buf::SplitBytes(pending_, b->tail().first(static_cast<size_t>(n)));
  b->commit(n);
  co_return std::move(b);
}

asio::awaitable<Status> StreamWriter::WriteMessage(buf::BufferPtr message) {
  if (!message || message->IsEmpty()) co_return Status{};
  const int32_t n = message->Len();
  // The limit is 0xFFFF because the length prefix is only two bytes.
  if (n > 0xFFFF) co_return Error::New("proxy/dns", "message size too large: " + std::to_string(n));
  const uint8_t prefix[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  buf::MultiBuffer mb;
  // A small message is copied behind its prefix into one buffer. A larger one is sent as a
  // separate prefix buffer followed by the message buffer itself, still in one write.
  if (n + 2 <= buf::kSize) {
    auto b = buf::Buffer::New();
    b->Write(prefix);
    b->Write(message->Bytes());
    mb.push_back(std::move(b));
  } else {
    auto b = buf::Buffer::New();
    b->Write(prefix);
    mb.push_back(std::move(b));
    mb.push_back(std::move(message));
  }
  co_return co_await w_->WriteMultiBuffer(std::move(mb));
}

}  // namespace vexlo::proxy::dns
