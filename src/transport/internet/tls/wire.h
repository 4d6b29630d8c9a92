#pragma once
// Bounds-checked reading and length-prefixed writing of TLS wire structures.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace vexlo::transport::internet::tls {

using Bytes = std::vector<uint8_t>;

// Reads from a span; any read past the end sets the failure flag and returns zeros/empty, so
// a parser checks ok() once at the end of a structure.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : d_(data) {}
  bool ok() const { return ok_; }
  bool empty() const { return pos_ == d_.size(); }
  size_t left() const { return d_.size() - pos_; }
  // True when everything was read without running past the end.
  bool done() const { return ok_ && empty(); }

  uint8_t u8() { return static_cast<uint8_t>(take(1, 1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2, 2)); }
  uint32_t u24() { return static_cast<uint32_t>(take(3, 3)); }
  std::span<const uint8_t> bytes(size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return {};
    }
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const uint8_t> vec8() { return bytes(u8()); }
  std::span<const uint8_t> vec16() { return bytes(u16()); }
  std::span<const uint8_t> vec24() { return bytes(u24()); }
  void fail() { ok_ = false; }

 private:
  uint64_t take(size_t n, size_t) {
    auto s = bytes(n);
    uint64_t v = 0;
    for (uint8_t b : s) v = v << 8 | b;
    return v;
  }
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends to a byte vector; Open/Close write a length prefix of 1, 2 or 3 bytes.
class WireWriter {
 public:
  explicit WireWriter(Bytes& out) : b_(out) {}
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 8));
    b_.push_back(static_cast<uint8_t>(v));
  }
  void u24(uint32_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(std::span<const uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
  void text(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  // Starts a block whose length (in `width` bytes) is filled in by Close.
  size_t Open(int width) {
    size_t at = b_.size();
    b_.resize(at + static_cast<size_t>(width));
    return at | static_cast<size_t>(width) << 56;
  }
  void Close(size_t mark) {
    size_t width = mark >> 56, at = mark & ((size_t{1} << 56) - 1);
    size_t len = b_.size() - at - width;
    for (size_t i = 0; i < width; ++i) b_[at + width - 1 - i] = static_cast<uint8_t>(len >> (8 * i));
  }
  size_t size() const { return b_.size(); }

 private:
  Bytes& b_;
};

}  // namespace vexlo::transport::internet::tls
