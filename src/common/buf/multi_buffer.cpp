/*
 * Implements the buffer list as a small inline array that moves to heap storage when more than
 * eight pointers are needed, plus free functions that append to it, copy from it, consume it and
 * split it. Every stored pointer is owned. push_back takes ownership from a handle, take and
 * pop_front hand it back, and release, EraseFront and reset release buffers through BufferRelease.
 */
#include "common/buf/multi_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vexlo::common::buf {

// Inline contents are copied, because the pointers live in the other object's array, while heap
// storage is simply adopted. The source is left as an empty inline list, so its destructor
// releases nothing a second time.
void MultiBuffer::steal(MultiBuffer& o) {
  if (o.data_ == o.inline_) {
    std::copy(o.inline_, o.inline_ + o.size_, inline_);
    data_ = inline_;
    cap_ = kInline;
  } else {
    data_ = o.data_;
    cap_ = o.cap_;
  }
  size_ = o.size_;
  o.data_ = o.inline_;
  o.size_ = 0;
  o.cap_ = kInline;
}

// Buffers are released before the storage returns to inline, which is the state steal expects
// during move assignment.
void MultiBuffer::reset() {
  release();
  if (data_ != inline_) std::free(data_);
  data_ = inline_;
  cap_ = kInline;
}

void MultiBuffer::release() {
  for (uint32_t i = 0; i < size_; ++i) BufferRelease{}(data_[i]);
  size_ = 0;
}

void MultiBuffer::reserve(size_t n) {
  if (n <= cap_) return;
  // Growth at least doubles. With a capacity of 8 and one more push, reserve(9) allocates 16
  // slots.
  size_t c = std::max<size_t>(n, size_t{cap_} * 2);
  auto** d = static_cast<Buffer**>(std::malloc(c * sizeof(Buffer*)));
  if (!d) std::abort();
  std::copy(data_, data_ + size_, d);
  if (data_ != inline_) std::free(data_);
  data_ = d;
  cap_ = static_cast<uint32_t>(c);
}

void MultiBuffer::push_back(BufferPtr b) {
  // Null handles are dropped, so the list never stores a null pointer.
  if (!b) return;
  if (size_ == cap_) reserve(size_t{cap_} + 1);
  data_[size_++] = b.release();
}

BufferPtr MultiBuffer::take(size_t i) {
  if (i >= size_) return {};
  Buffer* b = data_[i];
  std::copy(data_ + i + 1, data_ + size_, data_ + i);
  --size_;
  return BufferPtr(b);
}

BufferPtr MultiBuffer::pop_front() { return take(0); }

void MultiBuffer::EraseFront(size_t n) {
  n = std::min<size_t>(n, size_);
  for (size_t i = 0; i < n; ++i) BufferRelease{}(data_[i]);
  std::copy(data_ + n, data_ + size_, data_);
  size_ -= static_cast<uint32_t>(n);
}

bool MultiBuffer::IsEmpty() const {
  for (auto* b : *this)
    if (!b->IsEmpty()) return false;
  return true;
}

int64_t MultiBuffer::Len() const {
  int64_t n = 0;
  for (auto* b : *this) n += b->Len();
  return n;
}

std::string MultiBuffer::String() const {
  std::string s;
  s.reserve(static_cast<size_t>(Len()));
  for (auto* b : *this) s += b->view();
  return s;
}

void MergeBytes(MultiBuffer& mb, std::span<const uint8_t> p) {
  // Fills the free space of the last buffer first, so small appends do not each create a new
  // buffer.
  if (mb.size() > 0 && !mb.back()->IsFull()) p = p.subspan(mb.back()->Write(p));
  while (!p.empty()) {
    auto b = Buffer::New();
    p = p.subspan(b->Write(p));
    mb.push_back(std::move(b));
  }
}

void MergeMulti(MultiBuffer& dst, MultiBuffer&& src) {
  dst.reserve(dst.size() + src.size());
  while (src.size() > 0) dst.push_back(src.pop_front());
}

size_t CopyTo(const MultiBuffer& mb, std::span<uint8_t> p) {
  size_t total = 0;
  for (auto* b : mb) {
    size_t n = std::min(static_cast<size_t>(b->Len()), p.size() - total);
    std::memcpy(p.data() + total, b->Bytes().data(), n);
    total += n;
    if (n < static_cast<size_t>(b->Len())) break;
  }
  return total;
}

size_t SplitBytes(MultiBuffer& mb, std::span<uint8_t> p) {
  size_t total = 0, drained = 0;
  for (auto* b : mb) {
    if (total == p.size()) break;
    auto r = b->Read(p.subspan(total));
    if (r.ok()) total += *r;
    // A buffer that still holds bytes means p is full, so the loop stops there. Only buffers
    // drained entirely are counted and erased.
    if (!b->IsEmpty()) break;
    ++drained;
  }
  mb.EraseFront(drained);
  return total;
}

size_t SplitFirstBytes(MultiBuffer& mb, std::span<uint8_t> p) {
  auto b = mb.pop_front();
  if (!b) return 0;
  size_t n = std::min(p.size(), static_cast<size_t>(b->Len()));
  std::memcpy(p.data(), b->Bytes().data(), n);
  // The popped buffer is released when b leaves scope, which discards any of its bytes beyond p.
  return n;
}

MultiBuffer SplitSize(MultiBuffer& mb, int64_t n) {
  MultiBuffer head;
  if (mb.size() == 0) return head;
  // Example: with n = 100 and a 300-byte front, the head gets a new buffer with the first 100
  // bytes and the front advances to its last 200. A negative n copies zero bytes.
  if (mb.front()->Len() > n) {
    auto b = Buffer::New();
    auto part = mb.front()->Bytes().first(static_cast<size_t>(std::max<int64_t>(n, 0)));
    // A standard buffer holds the head whole: n < front length <= the front's capacity, and
    // heads longer than 8192 bytes only come from oversized fronts, which go into a sized one.
    if (part.size() > static_cast<size_t>(b->Cap())) b = Buffer::NewWithSize(part.size());
    b->Write(part);
    mb.front()->Advance(static_cast<int32_t>(part.size()));
    head.push_back(std::move(b));
    return head;
  }
  int64_t total = 0;
  size_t k = 0;
  while (k < mb.size() && total + mb[k]->Len() <= n) total += mb[k++]->Len();
  for (size_t i = 0; i < k; ++i) head.push_back(mb.pop_front());
  return head;
}

MultiBuffer compact(MultiBuffer&& mb) {
  MultiBuffer out;
  out.reserve(mb.size());
  while (mb.size() > 0) {
    auto b = mb.pop_front();
    // Merges only when the whole of b fits into the free space of the kept buffer and that buffer
    // is not Unmanaged.
    if (out.size() > 0 && out.back()->Available() >= b->Len() &&
        out.back()->ownership() != Ownership::Unmanaged) {
      out.back()->Write(b->Bytes());
      continue;  // b released here
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace vexlo::common::buf
