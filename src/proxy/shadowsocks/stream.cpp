#include "proxy/shadowsocks/stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/buf/io_errors.h"
#include "common/crypto/auth.h"

namespace vexlo::proxy::shadowsocks {

namespace {

constexpr std::string_view kPackage = "proxy/shadowsocks";
namespace buf = common::buf;
using common::crypto::kAeadTagSize;

constexpr size_t kLengthSize = 2 + kAeadTagSize;
// Buffers at least this large are sealed where they are; smaller ones are copied together.
constexpr int32_t kInPlaceMin = 2048;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

}  // namespace

std::span<const uint8_t> ChunkNonce::Next() {
  if (started_) {
    for (size_t i = 0; i < size_; ++i)
      if (++n_[i] != 0) break;
  }
  started_ = true;
  return {n_.data(), size_};
}

Status ChunkWriter::SealLength(buf::Buffer& glue, size_t n) {
  std::span<uint8_t> field = glue.tail().first(kLengthSize);
  field[0] = static_cast<uint8_t>(n >> 8);
  field[1] = static_cast<uint8_t>(n);
  if (auto e = aead_.Seal(nonce_.Next(), {}, field, 2)) return e;
  glue.commit(static_cast<int32_t>(kLengthSize));
  return {};
}

asio::awaitable<Status> ChunkWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  // Nothing to send is not the end of the stream.
  if (mb.IsEmpty()) {
    mb.release();
    co_return Status{};
  }
  buf::MultiBuffer out;
  // The bytes between payloads sealed in place: the previous tag, the next sealed length, and
  // whole chunks copied from small buffers.
  buf::BufferPtr glue = buf::Buffer::New();
  auto fresh_glue = [&](size_t need) {
    if (static_cast<size_t>(glue->Available()) >= need) return;
    out.push_back(std::move(glue));
    glue = buf::Buffer::New();
  };
  while (mb.size() > 0) {
    buf::BufferPtr b = mb.pop_front();
    if (b->IsEmpty()) continue;
    if (b->Len() >= kInPlaceMin && static_cast<size_t>(b->Len()) <= kMaxChunkPayload) {
      fresh_glue(kLengthSize);
      if (auto e = SealLength(*glue, static_cast<size_t>(b->Len()))) co_return e;
      out.push_back(std::move(glue));
      glue = buf::Buffer::New();
      std::span<uint8_t> p = b->Bytes();
      Status e = aead_.Begin(nonce_.Next(), true);
      if (!e) e = aead_.Update(p, p.data());
      if (!e) e = aead_.FinishSeal(glue->tail().first(kAeadTagSize));
      if (e) co_return e;
      glue->commit(static_cast<int32_t>(kAeadTagSize));
      out.push_back(std::move(b));
      continue;
    }
    // Copied into the glue: this buffer (in pieces when it is larger than a chunk) and the small
    // ones after it, as long as they fit.
    while (!b->IsEmpty()) {
      fresh_glue(kLengthSize + 1 + kAeadTagSize);
      std::span<uint8_t> room = glue->tail();
      const size_t cap = std::min(kMaxChunkPayload, room.size() - kLengthSize - kAeadTagSize);
      uint8_t* payload = room.data() + kLengthSize;
      size_t n = 0;
      for (;;) {
        size_t k = std::min(cap - n, static_cast<size_t>(b->Len()));
        std::memcpy(payload + n, b->Bytes().data(), k);
        b->Advance(static_cast<int32_t>(k));
        n += k;
        if (!b->IsEmpty() || n == cap || mb.size() == 0 || mb.front()->Len() >= kInPlaceMin) break;
        b = mb.pop_front();
      }
      room[0] = static_cast<uint8_t>(n >> 8);
      room[1] = static_cast<uint8_t>(n);
      if (auto e = aead_.Seal(nonce_.Next(), {}, room.first(kLengthSize), 2)) co_return e;
      if (auto e = aead_.Seal(nonce_.Next(), {}, {payload, n + kAeadTagSize}, n)) co_return e;
      glue->commit(static_cast<int32_t>(kLengthSize + n + kAeadTagSize));
    }
  }
  if (!glue->IsEmpty()) out.push_back(std::move(glue));
  co_return co_await out_->WriteMultiBuffer(std::move(out));
}

asio::awaitable<Error> ChunkReader::Need(int64_t n, bool fresh) {
  co_return co_await common::crypto::NeedBytes(*in_, held_, pending_, n, fresh);
}

Status ChunkReader::OpenLength() {
  std::array<uint8_t, kLengthSize> field;
  buf::SplitBytes(held_, field);
  auto opened = aead_.Open(nonce_.Next(), {}, field);
  if (!opened) return opened.error();
  payload_ = (size_t{field[0]} << 8) | field[1];
  if (payload_ == 0) {
    done_ = true;
    return {};
  }
  if (payload_ > kMaxChunkPayload) return err("invalid chunk size: " + std::to_string(payload_));
  has_length_ = true;
  return {};
}

Status ChunkReader::OpenPayload(buf::MultiBuffer& out) {
  has_length_ = false;
  if (auto e = aead_.Begin(nonce_.Next(), false)) return e;
  buf::MultiBuffer chunk;
  buf::BufferPtr dst;
  for (size_t left = payload_; left > 0;) {
    buf::Buffer* src = held_.front();
    const size_t take = std::min(left, static_cast<size_t>(src->Len()));
    std::span<const uint8_t> in = src->Bytes().first(take);
    while (!in.empty()) {
      if (!dst || dst->IsFull()) {
        if (dst) chunk.push_back(std::move(dst));
        dst = buf::Buffer::New();
      }
      const size_t k = std::min(in.size(), static_cast<size_t>(dst->Available()));
      if (auto e = aead_.Update(in.first(k), dst->tail().data())) return e;
      dst->commit(static_cast<int32_t>(k));
      in = in.subspan(k);
    }
    src->Advance(static_cast<int32_t>(take));
    if (src->IsEmpty()) held_.EraseFront(1);
    left -= take;
  }
  std::array<uint8_t, kAeadTagSize> tag;
  buf::SplitBytes(held_, tag);
  // Nothing of a chunk is handed on before its tag has been checked.
  if (auto e = aead_.FinishOpen(tag)) return e;
  if (dst) chunk.push_back(std::move(dst));
  buf::MergeMulti(out, std::move(chunk));
  return {};
}

asio::awaitable<buf::ReadResult> ChunkReader::ReadMultiBuffer() {
  buf::ReadResult r;
  // The first chunk may wait for its bytes; more come only from what has already arrived. A
  // chunk that fails leaves the good ones before it to this call and its error to the next.
  for (int i = 0; i < 16 && !done_ && !failed_; ++i) {
    if (!has_length_) {
      if (i > 0 && held_.Len() < static_cast<int64_t>(kLengthSize)) break;
      if (i == 0) {
        r.err = co_await Need(kLengthSize, true);
        if (r.err) co_return r;
      }
      if ((failed_ = OpenLength()) || done_) break;
    }
    const int64_t body = static_cast<int64_t>(payload_ + kAeadTagSize);
    if (held_.Len() < body) {
      if (i > 0) break;
      r.err = co_await Need(body, false);
      if (r.err) co_return r;
    }
    failed_ = OpenPayload(r.mb);
  }
  if (r.mb.IsEmpty()) r.err = failed_ ? failed_ : (done_ ? buf::eof() : Error());
  co_return r;
}

}  // namespace vexlo::proxy::shadowsocks
