#pragma once
// Buffer: one block of bytes with a read window [start, end). Standard buffers hold 8192 bytes
// and come from a per-thread pool; see README.md for the ownership rules.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/net/destination.h"
#include "common/result.h"

namespace vexlo::common::buf {

// Capacity of every standard buffer.
inline constexpr int32_t kSize = 8192;

enum class Ownership : uint8_t { Managed = 0, Unmanaged = 1, SizeClassPooled = 2 };

class Buffer;
struct BufferRelease {
  void operator()(Buffer* b) const;
};
// The owning handle of a heap buffer: destroying it releases the storage exactly once.
using BufferPtr = std::unique_ptr<Buffer, BufferRelease>;

class Buffer {
 public:
  // A pooled 8192-byte buffer with an empty window.
  static BufferPtr New();
  // Storage from the size-class pools, at least n bytes (capacity is the class size).
  static BufferPtr NewWithSize(size_t n);
  // Wraps caller-owned bytes without copying; the window is the whole span. The bytes must
  // outlive the buffer.
  static BufferPtr FromBytes(std::span<uint8_t> bytes);
  // A pooled 8192-byte buffer held by value inside one function; call release() before it
  // goes out of scope (the destructor does so too).
  static Buffer StackNew();

  Buffer(Buffer&& o) noexcept;
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // Gives the storage back (nothing for unmanaged storage) and clears the window and `udp`.
  void Release();

  int32_t Len() const { return end_ - start_; }
  int32_t Cap() const { return cap_; }
  int32_t Available() const { return cap_ - end_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return end_ == cap_; }
  Ownership ownership() const { return own_; }
  int32_t start() const { return start_; }
  int32_t end() const { return end_; }

  void Clear() { start_ = end_ = 0; }

  // The byte at start + i. Out-of-window indexes read 0 and writes are dropped.
  uint8_t Byte(int32_t i) const { return InWindow(i) ? v_[start_ + i] : 0; }
  void SetByte(int32_t i, uint8_t b) {
    if (InWindow(i)) v_[start_ + i] = b;
  }

  // The window, without copying.
  std::span<uint8_t> Bytes() { return {v_ + start_, static_cast<size_t>(Len())}; }
  std::span<const uint8_t> Bytes() const { return {v_ + start_, static_cast<size_t>(Len())}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(v_ + start_), static_cast<size_t>(Len())}; }
  // Sub-windows relative to start; a negative index counts back from Len(). Indexes are
  // clamped to the window.
  std::span<uint8_t> BytesRange(int32_t from, int32_t to);
  std::span<uint8_t> BytesFrom(int32_t from) { return BytesRange(from, Len()); }
  std::span<uint8_t> BytesTo(int32_t to) { return BytesRange(0, to); }
  // The free space after end.
  std::span<uint8_t> tail() { return {v_ + end_, static_cast<size_t>(Available())}; }

  // Grows the window by n zero-filled bytes and returns them. n beyond Available() is the
  // error "extending out of bound" and changes nothing (sizes often come from the wire).
  Result<std::span<uint8_t>> Extend(int32_t n);
  // Sets the window to [start + from, start + to), negative indexes counted back from Len();
  // to < from is the error "Invalid slice"; the result is clamped to the storage; bytes newly
  // exposed at the end are zero-filled.
  Status Resize(int32_t from, int32_t to);
  // start += n (negative n counts back from Len()), clamped.
  void Advance(int32_t n);
  // Clamps start and end to the storage and start to <= end.
  void Check();
  // Marks n more bytes after end as written (after filling tail() directly); clamped.
  void commit(int32_t n);

  // Copies as much of p as fits; the error "buffer is full" when not all fitted.
  size_t Write(std::span<const uint8_t> p, Error* err = nullptr);
  size_t Write(std::string_view s, Error* err = nullptr) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), err);
  }
  Status WriteByte(uint8_t b);

  // Reads: an empty buffer gives end of stream.
  Result<uint8_t> ReadByte();
  // The next n bytes without copying; fewer than n gives end of stream and consumes nothing.
  Result<std::span<uint8_t>> ReadBytes(int32_t n);
  // Copies up to p.size() bytes; a buffer drained exactly is cleared back to 0.
  Result<size_t> Read(std::span<uint8_t> p);

  std::string String() const { return std::string(view()); }

  // Datagram traffic: the remote endpoint this one packet came from or goes to.
  std::optional<net::Destination> UDP;

 private:
  friend struct BufferRelease;
  Buffer() = default;
  bool InWindow(int32_t i) const { return i >= 0 && i < Len(); }
  void clamp();
  static Buffer* TakeRecord();

  uint8_t* v_ = nullptr;
  int32_t cap_ = 0;
  int32_t start_ = 0;
  int32_t end_ = 0;
  Ownership own_ = Ownership::Managed;
};

// Pool statistics for tests and benchmarks.
size_t PooledBuffersOnThisThread();

}  // namespace vexlo::common::buf
