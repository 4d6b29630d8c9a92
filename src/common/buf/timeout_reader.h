#pragma once
// TimeoutWrapperReader: gives any reader a timed read. A timed read that gives up leaves its
// inner read pending; the next read (timed or not) collects it.
#include <memory>

#include "common/buf/io.h"
#include "common/buf/splice.h"

namespace vexlo::common::buf {

class TimeoutWrapperReader final : public TimeoutReader, public Interruptible, public SpliceSourceReader {
 public:
  explicit TimeoutWrapperReader(std::shared_ptr<Reader> r, std::shared_ptr<StatCounter> counter = nullptr);
  ~TimeoutWrapperReader() override;
  asio::awaitable<ReadResult> ReadMultiBuffer() override;
  // Waits at most d; when d passes first the result is an empty list and no error.
  asio::awaitable<ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds d) override;
  void Interrupt() override { (void)common::Interrupt(*r_); }
  // Not while a read that a timed read started is still out.
  net::SysConn* SpliceSocket() override { return pending_ || counter_ ? nullptr : SpliceSocketOf(r_.get()); }

 private:
  struct Pending;
  asio::awaitable<ReadResult> collect(std::optional<std::chrono::nanoseconds> d);
  asio::awaitable<ReadResult> CountedRead();
  std::shared_ptr<Reader> r_;
  std::shared_ptr<StatCounter> counter_;
  std::shared_ptr<Pending> pending_;
};

// Datagram endpoint rewriting: a reader turns `original` into `dest` in each buffer's udp
// address, a writer does the reverse; ports are kept.
class EndpointOverrideReader final : public Reader {
 public:
  EndpointOverrideReader(std::shared_ptr<Reader> r, net::Address dest, net::Address original)
      : r_(std::move(r)), dest_(std::move(dest)), original_(std::move(original)) {}
  asio::awaitable<ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<Reader> r_;
  net::Address dest_, original_;
};

class EndpointOverrideWriter final : public Writer {
 public:
  EndpointOverrideWriter(std::shared_ptr<Writer> w, net::Address dest, net::Address original)
      : w_(std::move(w)), dest_(std::move(dest)), original_(std::move(original)) {}
  asio::awaitable<Status> WriteMultiBuffer(MultiBuffer mb) override;

 private:
  std::shared_ptr<Writer> w_;
  net::Address dest_, original_;
};

}  // namespace vexlo::common::buf
