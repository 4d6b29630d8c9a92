#pragma once
// The Vision flow's writer and reader over a VLESS connection, and the response copy loop
// that leaves the multi-buffer path once the reader has switched to the raw connection.
//
// Client: the writer carries the uplink and the reader the downlink; server: the reverse
// (`server` set). After the switch a direction moves the inner TLS records straight over the
// socket beneath the outer TLS layer: the writer writes to that socket (and the layer no longer
// sends a close_notify), the reader first hands on what the layer had already taken off the
// socket (decrypted, then raw), then reads the socket itself.
#include <memory>

#include "common/buf/copy.h"
#include "common/buf/io.h"
#include "common/net/conn.h"
#include "proxy/vless/vision.h"
#include "transport/internet/record_layer_conn.h"

namespace vexlo::common::signal {
class ActivityTimer;
}

namespace vexlo::proxy::vless {

// The record layer beneath statistics wrappers, or null.
transport::internet::RecordLayerConn* UnwrapRecordLayer(common::net::Conn* c);
// The connection beneath the record layer (kept alive by `c`), or `c` itself without one.
std::shared_ptr<common::net::Conn> UnwrapRawConn(const std::shared_ptr<common::net::Conn>& c);

class VisionWriter final : public common::buf::Writer {
 public:
  // `conn` is the transport connection (possibly wrapped); without a record layer beneath it
  // (or null, as for packet sessions) the writer never switches and sends "end" instead of
  // "direct". `trace` receives the debug messages.
  VisionWriter(std::shared_ptr<common::buf::Writer> inner, std::shared_ptr<TrafficState> state, bool server,
               std::shared_ptr<common::net::Conn> conn, Testseed seed, VisionTrace trace);
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  // A frame with padding only (nothing to send yet, but the header should not leave alone).
  asio::awaitable<Status> WritePadding();
  // Set once the frame with the command "direct" is out: later writes go to the raw connection.
  bool direct() const { return direct_; }

 private:
  VisionHalf& half() const { return server_ ? state_->inbound : state_->outbound; }
  const VisionTrace* trace() const;

  std::shared_ptr<common::buf::Writer> inner_;
  std::shared_ptr<TrafficState> state_;
  bool server_;
  std::shared_ptr<common::net::Conn> conn_;
  Testseed seed_;
  VisionTrace trace_;
  std::optional<UserId> write_once_id_;
  bool direct_allowed_;
  bool direct_ = false;
  int64_t written_ = 0;  // payload bytes before the switch
};

// Without a record layer beneath `conn` (or null) "direct" is taken as "end".
class VisionReader final : public common::buf::Reader {
 public:
  VisionReader(std::shared_ptr<common::buf::Reader> inner, std::shared_ptr<TrafficState> state, bool server,
               std::shared_ptr<common::net::Conn> conn, VisionTrace trace);
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;
  // Set once the reader reads the raw connection.
  bool direct() const { return half().reader_direct_copy; }
  // The connection beneath the record layer (valid once direct).
  const std::shared_ptr<common::net::Conn>& RawConn() const { return raw_; }

 private:
  VisionHalf& half() const { return server_ ? state_->inbound : state_->outbound; }
  const VisionTrace* trace() const;

  std::shared_ptr<common::buf::Reader> inner_;
  std::shared_ptr<TrafficState> state_;
  bool server_;
  std::shared_ptr<common::net::Conn> conn_;
  std::shared_ptr<common::net::Conn> raw_;
  VisionTrace trace_;
  int64_t read_ = 0;  // payload bytes before the switch
};

// Copies `reader` (the link's uplink) into `writer` (`vision`, or a writer above it) until end
// of stream (success). Once `vision` writes beneath the record layer of `conn` and the reader
// hands on a plain socket's bytes with nothing held, the rest is spliced from that socket to
// the raw connection. Each chunk counts as activity on `timer`.
asio::awaitable<common::buf::CopyStatus> MirtWrite(std::shared_ptr<common::buf::Reader> reader,
                                                   std::shared_ptr<common::buf::Writer> writer,
                                                   std::shared_ptr<VisionWriter> vision,
                                                   std::shared_ptr<common::net::Conn> conn,
                                                   std::shared_ptr<common::signal::ActivityTimer> timer,
                                                   VisionTrace trace);

// Reads `reader` into `link_writer` until end of stream (success). Once the reader is direct,
// the raw connection is copied instead: spliced into `client` when the link writer writes
// straight to that plain socket, else through the multi-buffer path. Each chunk counts as
// activity on `timer`.
asio::awaitable<Status> MirtRead(std::shared_ptr<VisionReader> reader,
                                         std::shared_ptr<common::buf::Writer> link_writer,
                                         std::shared_ptr<common::signal::ActivityTimer> timer,
                                         std::shared_ptr<common::net::Conn> client);

}  // namespace vexlo::proxy::vless
