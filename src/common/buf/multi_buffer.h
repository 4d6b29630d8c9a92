#pragma once
// MultiBuffer: an ordered list of owned buffers whose content is the concatenation of their
// windows. Move-only; whoever holds one owns every buffer in it, and destroying it releases
// them (exactly once). Up to eight buffers are kept inline, so the lists that readers produce
// (one scatter read fills at most eight) cost no allocation.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/buf/buffer.h"

namespace vexlo::common::buf {

class MultiBuffer {
 public:
  static constexpr uint32_t kInline = 8;

  MultiBuffer() = default;
  explicit MultiBuffer(BufferPtr b) { push_back(std::move(b)); }
  MultiBuffer(MultiBuffer&& o) noexcept { steal(o); }
  MultiBuffer& operator=(MultiBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      steal(o);
    }
    return *this;
  }
  MultiBuffer(const MultiBuffer&) = delete;
  MultiBuffer& operator=(const MultiBuffer&) = delete;
  ~MultiBuffer() { reset(); }

  // Number of buffers.
  size_t size() const { return size_; }
  // No buffers, or only empty ones.
  bool IsEmpty() const;
  // Total content length.
  int64_t Len() const;
  // The content as text.
  std::string String() const;

  Buffer* operator[](size_t i) const { return data_[i]; }
  Buffer* front() const { return data_[0]; }
  Buffer* back() const { return data_[size_ - 1]; }
  Buffer* const* begin() const { return data_; }
  Buffer* const* end() const { return data_ + size_; }

  void push_back(BufferPtr b);
  // Removes and returns the first buffer (empty handle when the list is empty).
  BufferPtr pop_front();
  // Removes and returns buffer i.
  BufferPtr take(size_t i);
  // Removes the first n buffers, releasing them.
  void EraseFront(size_t n);
  // Releases every buffer; the list keeps its storage for reuse.
  void release();
  void reserve(size_t n);

 private:
  void steal(MultiBuffer& o);
  void reset();
  Buffer* inline_[kInline];
  Buffer** data_ = inline_;
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
};

// Appends bytes: first into the free space of the last buffer, then into new buffers.
void MergeBytes(MultiBuffer& mb, std::span<const uint8_t> p);
// Moves every buffer of src to the end of dst; src is left empty.
void MergeMulti(MultiBuffer& dst, MultiBuffer&& src);
// Releases every buffer (ReleaseMulti).
inline void ReleaseMulti(MultiBuffer& mb) { mb.release(); }
// Copies bytes from the front into p without consuming; stops at the first buffer that does
// not fit whole. Returns the count.
size_t CopyTo(const MultiBuffer& mb, std::span<uint8_t> p);
// Consumes bytes from the front into p; drained buffers are released. Returns the count.
size_t SplitBytes(MultiBuffer& mb, std::span<uint8_t> p);
// Removes the first buffer and copies as much of it as fits into p; the rest of that buffer
// is lost (the datagram form). Returns the count.
size_t SplitFirstBytes(MultiBuffer& mb, std::span<uint8_t> p);
// Removes and returns the first buffer.
inline BufferPtr SplitFirst(MultiBuffer& mb) { return mb.pop_front(); }
// Removes and returns a head of at most n bytes: when the first buffer alone is longer than n,
// a new buffer receives its first n bytes; otherwise whole buffers while the total stays <= n.
MultiBuffer SplitSize(MultiBuffer& mb, int64_t n);
// Appends each buffer whose content fits into the free space of the preceding kept buffer to
// it; byte order is unchanged.
MultiBuffer compact(MultiBuffer&& mb);

}  // namespace vexlo::common::buf
