#pragma once
// A connection made of a multi-buffer reader and writer: hands a link to code that wants a
// Conn. Honours read and write deadlines (callers over dispatched links rely on them).
#include <memory>
#include <optional>

#include "common/buf/io.h"
#include "common/net/conn.h"

namespace vexlo::common::net::cnc {

struct ConnectionOptions {
  // Where written bytes go (ConnectionInput / ConnectionInputMulti).
  std::shared_ptr<common::buf::Writer> input;
  // Where read bytes come from (ConnectionOutput / ConnectionOutputMulti).
  std::shared_ptr<common::buf::Reader> output;
  // Each read returns one datagram (ConnectionOutputMultiUDP).
  bool output_datagrams = false;
  std::optional<Destination> remote;
  std::optional<Destination> local;
  // Closed last by Close() (ConnectionOnClose).
  std::shared_ptr<common::Closable> on_close;
};

// Byte-level ends wrapped as multi-buffer ends.
std::shared_ptr<common::buf::Writer> ConnectionInput(std::shared_ptr<common::buf::ByteWriter> w);
std::shared_ptr<common::buf::Reader> ConnectionOutput(std::shared_ptr<common::buf::ByteReader> r);

class Connection;
// NewConnection: a connection over the given ends.
std::shared_ptr<Connection> NewConnection(ConnectionOptions opt);

class Connection final : public Conn, public common::buf::Writer {
 public:
  explicit Connection(ConnectionOptions opt);
  ~Connection() override;

  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override;
  // Splits p into standard buffers passed on as one list; reports the full length.
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override;
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  // Interrupts the output, closes the input and then the on-close closer.
  Status Close() override;
  Destination LocalAddr() const override;
  Destination RemoteAddr() const override;
  void SetReadDeadline(Deadline d) override { read_deadline_ = d; }
  void SetWriteDeadline(Deadline d) override { write_deadline_ = d; }
  bool IsDatagram() const override { return opt_.output_datagrams; }
  bool closed() const { return closed_; }

 private:
  ConnectionOptions opt_;
  common::buf::TimeoutReader* timed_reader_ = nullptr;  // the output or its wrapper
  std::shared_ptr<common::buf::Reader> reader_;
  common::buf::MultiBuffer held_;
  Error pending_;
  bool closed_ = false;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

}  // namespace vexlo::common::net::cnc
