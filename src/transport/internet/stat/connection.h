#pragma once
// Connection: what every transport dial returns and every listener delivers.
// CounterConnection adds the byte count of each read and write to two statistics counters.
#include <memory>

#include "common/buf/io.h"
#include "common/net/conn.h"

namespace vexlo::transport::internet::stat {

using Connection = net::Conn;

class CounterConnection final : public net::Conn {
 public:
  // Either counter may be null.
  CounterConnection(std::shared_ptr<net::Conn> inner, std::shared_ptr<common::buf::StatCounter> read_counter,
                    std::shared_ptr<common::buf::StatCounter> write_counter)
      : inner_(std::move(inner)), read_counter_(std::move(read_counter)), write_counter_(std::move(write_counter)) {}

  asio::awaitable<common::buf::IoResult> read(std::span<uint8_t> p) override;
  asio::awaitable<common::buf::IoResult> write(std::span<const uint8_t> p) override;
  Status Close() override { return inner_->Close(); }
  net::Destination local_addr() const override { return inner_->local_addr(); }
  net::Destination remote_addr() const override { return inner_->remote_addr(); }
  void set_read_deadline(net::Deadline d) override { inner_->set_read_deadline(d); }
  void set_write_deadline(net::Deadline d) override { inner_->set_write_deadline(d); }
  bool is_datagram() const override { return inner_->is_datagram(); }
  const std::shared_ptr<net::Conn>& inner() const { return inner_; }

 private:
  std::shared_ptr<net::Conn> inner_;
  std::shared_ptr<common::buf::StatCounter> read_counter_;
  std::shared_ptr<common::buf::StatCounter> write_counter_;
};

// `conn` itself when both counters are null.
std::shared_ptr<net::Conn> WithCounters(std::shared_ptr<net::Conn> conn,
                                        std::shared_ptr<common::buf::StatCounter> read_counter,
                                        std::shared_ptr<common::buf::StatCounter> write_counter);

}  // namespace vexlo::transport::internet::stat
