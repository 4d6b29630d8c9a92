#pragma once
// ConnWrapper: a connection that passes every operation to an inner one; wrappers override
// what they change. sys_conn() is null: a wrapper that changes the bytes must not be
// bypassed by a zero-copy path.
#include <memory>

#include "common/net/conn.h"

namespace vexlo::transport::internet {

class ConnWrapper : public net::Conn {
 public:
  explicit ConnWrapper(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}

  asio::awaitable<common::buf::IoResult> read(std::span<uint8_t> p) override { return inner_->read(p); }
  asio::awaitable<common::buf::IoResult> write(std::span<const uint8_t> p) override { return inner_->write(p); }
  Status Close() override { return inner_->Close(); }
  net::Destination local_addr() const override { return inner_->local_addr(); }
  net::Destination remote_addr() const override { return inner_->remote_addr(); }
  void set_read_deadline(net::Deadline d) override { inner_->set_read_deadline(d); }
  void set_write_deadline(net::Deadline d) override { inner_->set_write_deadline(d); }
  bool is_datagram() const override { return inner_->is_datagram(); }
  const std::shared_ptr<net::Conn>& inner() const { return inner_; }

 protected:
  std::shared_ptr<net::Conn> inner_;
};

}  // namespace vexlo::transport::internet
