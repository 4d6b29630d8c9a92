#pragma once
// Connection: what every transport dial returns and every listener delivers.
// CounterConnection adds the byte count of each read and write to two statistics counters.
#include <memory>

#include "common/buf/io.h"
#include "common/net/conn.h"
#include "transport/internet/conn_wrapper.h"

namespace vexlo::transport::internet::stat {

using Connection = common::net::Conn;

class CounterConnection final : public ConnWrapper {
 public:
  // Either counter may be null.
  CounterConnection(std::shared_ptr<common::net::Conn> inner, std::shared_ptr<common::buf::StatCounter> read_counter,
                    std::shared_ptr<common::buf::StatCounter> write_counter)
      : ConnWrapper(std::move(inner)), read_counter_(std::move(read_counter)), write_counter_(std::move(write_counter)) {}

  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override;
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override;

 private:
  std::shared_ptr<common::buf::StatCounter> read_counter_;
  std::shared_ptr<common::buf::StatCounter> write_counter_;
};

// `conn` itself when both counters are null.
std::shared_ptr<common::net::Conn> WithCounters(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<common::buf::StatCounter> read_counter,
                                        std::shared_ptr<common::buf::StatCounter> write_counter);

}  // namespace vexlo::transport::internet::stat
