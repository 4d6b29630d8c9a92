/*
 * Reads mux frame metadata and data from a byte stream. truncated turns an end of stream inside a
 * frame into an unexpected end.
 */
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/mux/frame.h"

namespace vexlo::common::mux {

namespace {

Error err(std::string text) { return Error::New("common/mux", std::move(text)); }

// A stream that ends inside a frame.
Error truncated(Error e) { return e.Same(buf::eof()) ? buf::UnexpectedEof() : e; }

}  // namespace

asio::awaitable<Result<int32_t>> ReadMetadata(std::shared_ptr<buf::ByteReader> r, buf::Buffer& b) {
  b.Clear();
  // An end of stream before the length is returned as plain eof, the clean end between frames.
  if (auto st = co_await buf::ReadFullFrom(r, &b, 2)) co_return st;
  int32_t len = b.Byte(0) << 8 | b.Byte(1);
  if (len > kMaxMetadataLength) co_return err("invalid metalen " + std::to_string(len)).AtError();
  b.Clear();
  if (auto st = co_await buf::ReadFullFrom(r, &b, len)) co_return truncated(st);
  co_return len;
}

asio::awaitable<Result<buf::BufferPtr>> ReadData(std::shared_ptr<buf::ByteReader> r, int32_t limit) {
  auto b = buf::Buffer::New();
  // Here even the length lies inside a frame, so its end of stream is unexpected.
  if (auto st = co_await buf::ReadFullFrom(r, b.get(), 2)) co_return truncated(st);
  int32_t len = b->Byte(0) << 8 | b->Byte(1);
  if (len > limit) co_return err("packet size too large: " + std::to_string(len));
  // Two length bytes allow up to 65535. The default buffer serves up to buf::kSize bytes, and a
  // larger one is allocated beyond that.
  if (len > buf::kSize) b = buf::Buffer::NewWithSize(static_cast<size_t>(len));
  b->Clear();
  if (auto st = co_await buf::ReadFullFrom(r, b.get(), len)) co_return truncated(st);
  co_return b;
}

}  // namespace vexlo::common::mux
