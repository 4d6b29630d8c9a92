#pragma once
// The writer an inbound gives the dispatcher for its client connection: closing it ends the
// client's downlink with a TCP half-close, so the client sees the end of the server's data at
// once while it may still send.
#include <memory>

#include "common/buf/io.h"
#include "common/net/conn.h"

namespace vexlo::proxy {

class ConnWriter final : public common::buf::Writer, public common::Closable {
 public:
  explicit ConnWriter(std::shared_ptr<common::net::Conn> conn);
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override { return inner_->WriteMultiBuffer(std::move(mb)); }
  // Half-closes a plain socket; other connections are left to their owner.
  Status Close() override;

 private:
  std::shared_ptr<common::net::Conn> conn_;
  std::shared_ptr<common::buf::Writer> inner_;
};

}  // namespace vexlo::proxy
