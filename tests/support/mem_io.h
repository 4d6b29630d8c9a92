#pragma once
// In-memory ends for reader and writer tests: a writer that records each write, and a reader
// that hands out given pieces one per read, then end of stream.
#include <cstdint>
#include <deque>
#include <vector>

#include "common/buf/io.h"
#include "common/buf/io_errors.h"

namespace vexlo::test {

using Bytes = std::vector<uint8_t>;

class CaptureWriter final : public common::buf::Writer {
 public:
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override {
    calls.emplace_back();
    for (common::buf::Buffer* b : mb) calls.back().emplace_back(b->Bytes().begin(), b->Bytes().end());
    mb.release();
    co_return Status{};
  }
  // Everything written, in order.
  Bytes all() const {
    Bytes out;
    for (const auto& c : calls)
      for (const auto& b : c) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  std::vector<std::vector<Bytes>> calls;  // per write, the bytes of each buffer
};

class ScriptReader final : public common::buf::Reader {
 public:
  explicit ScriptReader(std::deque<Bytes> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override {
    common::buf::ReadResult r;
    ++reads;
    if (pieces_.empty()) {
      r.err = common::buf::eof();
      co_return r;
    }
    common::buf::MergeBytes(r.mb, pieces_.front());
    pieces_.pop_front();
    co_return r;
  }
  int reads = 0;

 private:
  std::deque<Bytes> pieces_;
};

}  // namespace vexlo::test
