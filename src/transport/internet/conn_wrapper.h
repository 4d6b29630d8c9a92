#pragma once
// ConnWrapper: a connection that passes every operation to an inner one; wrappers override
// what they change. AsSysConn() is null: a wrapper that changes the bytes must not be
// bypassed by a zero-copy path.
#include <memory>

#include "common/net/conn.h"

namespace vexlo::transport::internet {

class ConnWrapper : public common::net::Conn {
 public:
  explicit ConnWrapper(std::shared_ptr<common::net::Conn> inner) : inner_(std::move(inner)) {}

  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  Status Close() override { return inner_->Close(); }
  common::net::Destination LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Destination RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(common::net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(common::net::Deadline d) override { inner_->SetWriteDeadline(d); }
  bool IsDatagram() const override { return inner_->IsDatagram(); }
  size_t ReadableNow() const override { return inner_->ReadableNow(); }
  const std::shared_ptr<common::net::Conn>& inner() const { return inner_; }

 protected:
  std::shared_ptr<common::net::Conn> inner_;
};

}  // namespace vexlo::transport::internet
