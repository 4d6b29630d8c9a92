/*
 * The writer seals each non-empty buffer for its own UDP destination, or the fixed target when it
 * has none, and writes one packet per datagram; the reader opens each received packet in place and
 * keeps only those that open.
 */
#include "proxy/datagram_packets.h"

#include "common/buf/reader.h"
#include "common/errors/logging.h"

namespace vexlo::proxy {

namespace buf = common::buf;

asio::awaitable<Status> DatagramPacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  while (mb.size() > 0) {
    buf::BufferPtr b = mb.pop_front();
    if (b->IsEmpty()) continue;
    const common::net::Destination& dest = b->UDP ? *b->UDP : target_;
    auto packet = seal_(dest, b->Bytes());
    if (!packet) {
      common::errors::LogInfoInner(log_, package_, packet.error(), "dropping a datagram to ", dest.String());
      continue;
    }
    b.reset();
    auto io = co_await conn_->Write((*packet)->Bytes());
    // A write error ends the call; buffers still left in `mb` are dropped with it.
    if (io.err) co_return io.err;
  }
  co_return Status{};
}

DatagramPacketReader::DatagramPacketReader(std::shared_ptr<common::net::Conn> conn, Open open, common::ValueContext log,
                                           std::string_view package)
    : reader_(std::make_shared<buf::PacketReader>(std::move(conn))),
      open_(std::move(open)),
      log_(std::move(log)),
      package_(package) {}

asio::awaitable<buf::ReadResult> DatagramPacketReader::ReadMultiBuffer() {
  for (;;) {
    buf::ReadResult rr = co_await reader_->ReadMultiBuffer();
    buf::ReadResult out;
    out.err = rr.err;
    while (rr.mb.size() > 0) {
      buf::BufferPtr b = rr.mb.pop_front();
      if (auto e = open_(*b)) {
        common::errors::LogInfoInner(log_, package_, e, "dropping a datagram from the server");
        continue;
      }
      out.mb.push_back(std::move(b));
    }
    // A read whose packets were all dropped, without an error, reads again, so an empty result
    // never comes back without an error.
    if (out.err || out.mb.size() > 0) co_return out;
  }
}

}  // namespace vexlo::proxy
