#pragma once
// For fuzz targets over coroutine readers: the fuzz input as a stream that arrives in reads of
// `step` bytes (the last one shorter), then ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buf/io.h"
#include "common/buf/io_errors.h"

namespace vexlo::fuzz {

class Pieces final : public common::buf::Reader {
 public:
  Pieces(std::span<const uint8_t> in, size_t step) : in_(in), step_(step) {}
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override {
    common::buf::ReadResult r;
    if (in_.empty()) {
      r.err = common::buf::eof();
      co_return r;
    }
    size_t n = std::min(in_.size(), step_);
    common::buf::MergeBytes(r.mb, in_.first(n));
    in_ = in_.subspan(n);
    co_return r;
  }

 private:
  std::span<const uint8_t> in_;
  size_t step_;
};

}  // namespace vexlo::fuzz
