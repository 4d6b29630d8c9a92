/*
 * Counts the bytes passing through a wrapped connection. Each read or write is forwarded to the
 * inner connection, and its byte count, when positive, is added to the matching counter.
 * WithCounters skips the wrapper when there is nothing to count.
 */
#include "transport/internet/stat/connection.h"

namespace vexlo::transport::internet::stat {

asio::awaitable<common::buf::IoResult> CounterConnection::Read(std::span<uint8_t> p) {
  auto r = co_await inner_->Read(p);
  // A result carrying an error is still returned unchanged; only bytes actually moved are counted.
  if (read_counter_ && r.n > 0) read_counter_->Add(static_cast<int64_t>(r.n));
  co_return r;
}

asio::awaitable<common::buf::IoResult> CounterConnection::Write(std::span<const uint8_t> p) {
  auto r = co_await inner_->Write(p);
  if (write_counter_ && r.n > 0) write_counter_->Add(static_cast<int64_t>(r.n));
  co_return r;
}

std::shared_ptr<common::net::Conn> WithCounters(std::shared_ptr<common::net::Conn> conn,
                                        std::shared_ptr<common::buf::StatCounter> read_counter,
                                        std::shared_ptr<common::buf::StatCounter> write_counter) {
  if (!read_counter && !write_counter) return conn;
  return std::make_shared<CounterConnection>(std::move(conn), std::move(read_counter), std::move(write_counter));
}

}  // namespace vexlo::transport::internet::stat
