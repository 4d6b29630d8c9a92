/*
 * Implements the pooled byte buffer declared in buffer.h. Standard 8192-byte buffers are recycled
 * whole through a per-thread free list, storage and all. Other sizes come straight from the
 * size-class pools, and wrapped spans are never freed here. Every buffer keeps a read window
 * [start_, end_) inside [0, cap_). Each mutator clamps its indexes back into that range instead of
 * failing, except Extend and Resize, which return errors.
 */
#include "common/buf/buffer.h"

#include <algorithm>
#include <cstring>

#include "common/buf/io_errors.h"
#include "common/bytespool/bytespool.h"
#include "common/bytespool/free_list.h"

namespace vexlo::common::buf {

namespace {

// Asks the size-class pool for n bytes and reports the capacity it actually granted through cap.
uint8_t* PoolStorage(int32_t n, int32_t* cap) {
  size_t c = 0;
  auto* p = reinterpret_cast<uint8_t*>(bytespool::Alloc(static_cast<size_t>(n), &c));
  *cap = static_cast<int32_t>(c);
  return p;
}

}  // namespace

// Standard buffers are pooled whole: a cached record keeps its 8192-byte storage, so taking
// one is a pop from this thread's list. 256 per thread (2 MiB), 4096 in the shared depot.
struct BufferRecords {
  // Runs when the free list discards a cached record: the storage goes back to the size classes
  // and the record itself is deleted.
  static void destroy(void* p) {
    auto* b = static_cast<Buffer*>(p);
    b->Release();
    delete b;
  }
  static bytespool::FreeList& list() {
    // The list is created on first use and never deleted, so records can still be put back during
    // static destruction.
    static auto* l = new bytespool::FreeList(256, 4096, destroy);
    return *l;
  }
};

Buffer* Buffer::TakeRecord() {
  // A reused record already holds its storage and has an empty window, so only a freshly built
  // record pays for an allocation.
  if (void* p = BufferRecords::list().get()) return static_cast<Buffer*>(p);
  auto* b = new Buffer;
  b->v_ = PoolStorage(kSize, &b->cap_);
  b->own_ = Ownership::Managed;
  return b;
}

void BufferRelease::operator()(Buffer* b) const {
  if (!b) return;
  // Only managed records whose capacity is exactly kSize are cached. A record whose granted class
  // size differs, and any record that has already been released, is deleted instead.
  if (b->own_ == Ownership::Managed && b->v_ && b->cap_ == kSize) {
    b->start_ = b->end_ = 0;
    // The window and UDP endpoint are cleared here so that the next TakeRecord hands out a blank
    // buffer.
    b->UDP.reset();
    BufferRecords::list().put(b);
    return;
  }
  delete b;  // the destructor releases the storage
}

BufferPtr Buffer::New() { return BufferPtr(TakeRecord()); }

BufferPtr Buffer::NewWithSize(size_t n) {
  auto* b = new Buffer;
  size_t c = 0;
  b->v_ = reinterpret_cast<uint8_t*>(bytespool::Alloc(n, &c));
  // The capacity is capped at INT32_MAX because every window index is an int32_t.
  b->cap_ = static_cast<int32_t>(std::min<size_t>(c, INT32_MAX));
  b->own_ = Ownership::SizeClassPooled;
  return BufferPtr(b);
}

BufferPtr Buffer::FromBytes(std::span<uint8_t> bytes) {
  auto* b = new Buffer;
  b->v_ = bytes.data();
  b->cap_ = static_cast<int32_t>(bytes.size());
  // The window covers the whole span, so the wrapped bytes read as data right away.
  b->end_ = b->cap_;
  b->own_ = Ownership::Unmanaged;
  return BufferPtr(b);
}

Buffer Buffer::StackNew() {
  Buffer b;
  // This storage is not a cached record, so the buffer's own Release returns it to the size
  // classes.
  b.v_ = PoolStorage(kSize, &b.cap_);
  b.own_ = Ownership::Managed;
  return b;
}

Buffer::Buffer(Buffer&& o) noexcept
    : UDP(std::move(o.UDP)), v_(o.v_), cap_(o.cap_), start_(o.start_), end_(o.end_), own_(o.own_) {
  // The source is left with no storage, so its destructor's Release does nothing.
  o.v_ = nullptr;
  o.cap_ = o.start_ = o.end_ = 0;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // The storage held now is freed before o's is taken over; the self-move guard keeps it from
    // freeing its own data.
    Release();
    UDP = std::move(o.UDP);
    v_ = o.v_;
    cap_ = o.cap_;
    start_ = o.start_;
    end_ = o.end_;
    own_ = o.own_;
    o.v_ = nullptr;
    o.cap_ = o.start_ = o.end_ = 0;
  }
  return *this;
}

void Buffer::Release() {
  // Wrapped storage is never freed, but it also keeps its window: only owned storage is reset
  // here.
  if (!v_ || own_ == Ownership::Unmanaged) return;
  auto* p = v_;
  auto c = cap_;
  v_ = nullptr;
  cap_ = start_ = end_ = 0;
  // Managed storage always has the standard size, so both kinds go back to the size classes.
  bytespool::Free(reinterpret_cast<std::byte*>(p), static_cast<size_t>(c));
  UDP.reset();
}

std::span<uint8_t> Buffer::BytesRange(int32_t from, int32_t to) {
  int32_t n = Len();
  // For example, with Len() 10, BytesRange(-3, -1) becomes 7..9 and gives 2 bytes; from 12 clamps
  // to 10 and gives an empty span.
  if (from < 0) from += n;
  if (to < 0) to += n;
  from = std::clamp(from, 0, n);
  to = std::clamp(to, from, n);
  return {v_ + start_ + from, static_cast<size_t>(to - from)};
}

Result<std::span<uint8_t>> Buffer::Extend(int32_t n) {
  // Checking against Available() keeps end_ within cap_, so the zero fill cannot run past the
  // storage.
  if (n < 0 || n > Available()) return Error::New("common/buf", "extending out of bound");
  auto* p = v_ + end_;
  end_ += n;
  std::memset(p, 0, static_cast<size_t>(n));
  return std::span<uint8_t>(p, static_cast<size_t>(n));
}

void Buffer::clamp() {
  start_ = std::clamp(start_, 0, cap_);
  end_ = std::clamp(end_, 0, cap_);
  // Once both ends are in range, start_ is pulled down to end_, so the window is never negative.
  if (start_ > end_) start_ = end_;
}

Status Buffer::Resize(int32_t from, int32_t to) {
  int32_t n = Len();
  if (from < 0) from += n;
  if (to < 0) to += n;
  // The order is checked only after negative indexes are converted. With Len() 10, Resize(2, -3)
  // is 2..7 and is accepted.
  if (to < from) return Error::New("common/buf", "Invalid slice");
  int32_t old_end = end_;
  // 64-bit sums: from/to may be anything the wire said.
  int64_t s = int64_t{start_} + from, e = int64_t{start_} + to;
  start_ = static_cast<int32_t>(std::clamp<int64_t>(s, 0, cap_));
  end_ = static_cast<int32_t>(std::clamp<int64_t>(e, 0, cap_));
  clamp();
  // Example: start_ 100 and end_ 120 with Resize(0, 40) gives end_ 140 (when cap_ allows it), and
  // bytes 120..139 are zeroed.
  if (end_ > old_end) std::memset(v_ + old_end, 0, static_cast<size_t>(end_ - old_end));
  return {};
}

void Buffer::Advance(int32_t n) {
  // With Len() 10, Advance(-2) moves start_ forward by 8, leaving the last 2 bytes.
  if (n < 0) n += Len();
  start_ = static_cast<int32_t>(std::clamp<int64_t>(int64_t{start_} + n, 0, cap_));
  clamp();
}

void Buffer::Check() { clamp(); }

void Buffer::commit(int32_t n) {
  // end_ is clamped between start_ and cap_, so a negative n can shrink the window to empty but
  // never past start_.
  end_ = static_cast<int32_t>(std::clamp<int64_t>(int64_t{end_} + n, start_, cap_));
}

size_t Buffer::Write(std::span<const uint8_t> p, Error* err) {
  size_t n = std::min(p.size(), static_cast<size_t>(Available()));
  if (n) std::memcpy(v_ + end_, p.data(), n);
  end_ += static_cast<int32_t>(n);
  // Partial writes still return the copied count. The error is only reported when the caller
  // passed err.
  if (n < p.size() && err) *err = Error::New("common/buf", "buffer is full");
  return n;
}

Status Buffer::WriteByte(uint8_t b) {
  if (IsFull()) return Error::New("common/buf", "buffer is full");
  v_[end_++] = b;
  return {};
}

Result<uint8_t> Buffer::ReadByte() {
  if (IsEmpty()) return eof();
  return v_[start_++];
}

Result<std::span<uint8_t>> Buffer::ReadBytes(int32_t n) {
  if (n < 0 || n > Len()) return eof();
  // The span points into this buffer's storage and is only valid while that storage is held.
  std::span<uint8_t> out(v_ + start_, static_cast<size_t>(n));
  start_ += n;
  return out;
}

Result<size_t> Buffer::Read(std::span<uint8_t> p) {
  if (IsEmpty()) return eof();
  size_t n = std::min(p.size(), static_cast<size_t>(Len()));
  std::memcpy(p.data(), v_ + start_, n);
  // Resetting to 0 rather than just advancing start_ makes the whole capacity writable again.
  if (n == static_cast<size_t>(Len())) Clear();
  else start_ += static_cast<int32_t>(n);
  return n;
}

size_t PooledBuffersOnThisThread() { return BufferRecords::list().CachedHere(); }

}  // namespace vexlo::common::buf
