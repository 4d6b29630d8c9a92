#pragma once
// FragmentWriter: cuts the connection's writes as the fragment settings say and pauses (on a
// timer) after each piece.
#include <memory>

#include "common/buf/io.h"
#include "common/net/conn.h"
#include "proxy/freedom/fragment.h"

namespace vexlo::proxy::freedom {

class FragmentWriter final : public common::buf::Writer {
 public:
  FragmentWriter(Fragment f, std::shared_ptr<common::net::Conn> conn) : f_(f), conn_(std::move(conn)) {}
  // Each buffer is one write of the connection (and counts as one).
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  // One write of `data`.
  asio::awaitable<Status> Write(std::span<const uint8_t> data);

 private:
  Fragment f_;
  std::shared_ptr<common::net::Conn> conn_;
  uint64_t count_ = 0;
};

// Waits `d` on a timer of the calling coroutine's executor.
asio::awaitable<void> Pause(std::chrono::milliseconds d);

}  // namespace vexlo::proxy::freedom
