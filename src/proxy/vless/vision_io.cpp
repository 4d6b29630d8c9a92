/*
 * Wraps one VLESS connection's traffic in Vision framing and moves each direction onto the socket
 * beneath the outer record layer once the peer signals "direct". The writer filters TLS, pads,
 * then writes; once it has sent "direct" it detaches the record layer's writer and, on its next
 * call, writes to the raw socket. The reader unframes, updates its half, and at the switch hands
 * on what the record layer still held before reading the raw socket. Both share one TrafficState,
 * and `server` picks the half. MirtWrite and MirtRead drive them and splice once both ends are
 * plain sockets.
 */
#include "proxy/vless/vision_io.h"

#include <functional>

#include "common/buf/copy.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/splice.h"
#include "common/buf/writer.h"
#include "common/signal/activity_timer.h"
#include "proxy/conn_writer.h"
#include "transport/internet/conn_wrapper.h"

namespace vexlo::proxy::vless {

namespace buf = common::buf;
using ConnPtr = std::shared_ptr<common::net::Conn>;

namespace {
constexpr std::string_view kPackage = "proxy";

// Ends a copy where the rest may be spliced.
const Error& HandOver() {
  // Allocated once and never freed, so every call returns the same object; MirtWrite tells the
  // hand-over apart from real copy failures by comparing against it with Same().
  static const Error& e = *new Error(Error::New(kPackage, "handed over to the kernel"));
  return e;
}

// Passes writes on; after a write, once `ready` holds, ends the copy with HandOver().
class HandOverWriter final : public buf::Writer {
 public:
  HandOverWriter(std::shared_ptr<buf::Writer> inner, std::function<bool()> ready)
      : inner_(std::move(inner)), ready_(std::move(ready)) {}
  asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    Status st = co_await inner_->WriteMultiBuffer(std::move(mb));
    // `ready` is checked only after a successful write, because that write may itself be the frame
    // carrying "direct" that sets the Vision writer's direct flag.
    if (!st && ready_()) co_return HandOver();
    co_return st;
  }

 private:
  std::shared_ptr<buf::Writer> inner_;
  std::function<bool()> ready_;
};
}  // namespace

// Walks down through ConnWrapper layers to the first RecordLayerConn; any other connection type
// ends the walk with null.
transport::internet::RecordLayerConn* UnwrapRecordLayer(common::net::Conn* c) {
  while (c) {
    if (auto* r = dynamic_cast<transport::internet::RecordLayerConn*>(c)) return r;
    auto* w = dynamic_cast<transport::internet::ConnWrapper*>(c);
    c = w ? w->inner().get() : nullptr;
  }
  return nullptr;
}

ConnPtr UnwrapRawConn(const ConnPtr& c) {
  auto* layer = UnwrapRecordLayer(c.get());
  if (!layer) return c;
  return ConnPtr(c, layer->RawConn());  // shares ownership with the outer connection
}

VisionWriter::VisionWriter(std::shared_ptr<buf::Writer> inner, std::shared_ptr<TrafficState> state, bool server,
                           ConnPtr conn, Testseed seed, VisionTrace trace)
    : inner_(std::move(inner)),
      state_(std::move(state)),
      server_(server),
      conn_(std::move(conn)),
      seed_(seed),
      trace_(std::move(trace)),
      write_once_id_(state_->user_uuid),
      direct_allowed_(UnwrapRecordLayer(conn_.get()) != nullptr) {}

// Null when no trace function was given, so the framing code builds no messages.
const VisionTrace* VisionWriter::trace() const { return trace_ ? &trace_ : nullptr; }
const VisionTrace* VisionReader::trace() const { return trace_ ? &trace_ : nullptr; }

asio::awaitable<Status> VisionWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  VisionHalf& h = half();
  if (h.writer_direct_copy) {
    // The frame with the command "direct" went out through the record layer in the previous
    // call, which returned only once it was on the socket: from here on, the socket itself.
    h.writer_direct_copy = false;
    UnwrapRecordLayer(conn_.get())->DetachWriter();
    direct_ = true;
    inner_ = buf::NewWriter(UnwrapRawConn(conn_));
    if (trace_) trace_("Vision writer switched to the raw connection after " + std::to_string(written_) + " bytes");
  }
  // Runs on the plain data before PadOutgoing frames it.
  if (state_->number_of_packet_to_filter > 0) MirtFilterTls(mb, *state_, trace());
  if (h.is_padding) mb = PadOutgoing(std::move(mb), *state_, h, write_once_id_, seed_, direct_allowed_, trace());
  // Read after framing: true only when this call's PadOutgoing chose "direct". The raw writer is
  // installed on the next call, so this frame still goes through the record layer.
  bool sends_direct = h.writer_direct_copy && !direct_;
  // Counts only bytes that went through the record layer.
  if (!direct_) written_ += mb.Len();
  Status st = co_await inner_->WriteMultiBuffer(std::move(mb));
  if (sends_direct) {
    // The peer reads this direction raw from now on: nothing may follow through the record
    // layer, not even its close_notify.
    UnwrapRecordLayer(conn_.get())->DetachWriter();
    direct_ = true;
    if (trace_) trace_("Vision writer sent direct after " + std::to_string(written_) + " bytes");
  }
  co_return st;
}

asio::awaitable<Status> VisionWriter::WritePadding() {
  // A frame with long padding, no content and the command "continue"; it also carries the user ID
  // if no frame has been sent yet.
  buf::MultiBuffer mb(MirtPadding(nullptr, VisionCommand::kContinue, write_once_id_, true, seed_, trace()));
  written_ += mb.Len();
  co_return co_await inner_->WriteMultiBuffer(std::move(mb));
}

VisionReader::VisionReader(std::shared_ptr<buf::Reader> inner, std::shared_ptr<TrafficState> state, bool server,
                           ConnPtr conn, VisionTrace trace)
    : inner_(std::move(inner)), state_(std::move(state)), server_(server), conn_(std::move(conn)), trace_(std::move(trace)) {
  // Record by record: after the switch the bytes behind the last record are raw.
  if (auto* layer = UnwrapRecordLayer(conn_.get())) layer->set_read_ahead(false);
}

asio::awaitable<buf::ReadResult> VisionReader::ReadMultiBuffer() {
  buf::ReadResult r = co_await inner_->ReadMultiBuffer();
  // An empty result, including one carrying only an error, passes through unchanged.
  if (r.mb.IsEmpty()) co_return std::move(r);
  VisionHalf& h = half();
  // After the switch `inner_` reads the raw socket, and its bytes are not framed.
  if (h.reader_direct_copy) co_return std::move(r);
  // Unframing continues while frames are still expected, or while the TLS filter still wants
  // packets.
  if (h.within_padding_buffers || state_->number_of_packet_to_filter > 0) {
    // UpdateReaderState gets the length before unframing, headers and padding included.
    int64_t total = r.mb.Len();
    buf::MultiBuffer out;
    out.reserve(r.mb.size());
    while (!r.mb.IsEmpty()) {
      buf::BufferPtr b = r.mb.pop_front();
      if (!b) continue;
      b = MirtUnpadding(std::move(b), *state_, h, trace());
      // Buffers that held only a header or padding are dropped.
      if (!b->IsEmpty()) out.push_back(std::move(b));
    }
    r.mb = std::move(out);
    // Without a record layer beneath (packet sessions) "direct" ends the padding like "end".
    auto* layer = UnwrapRecordLayer(conn_.get());
    UpdateReaderState(h, layer != nullptr, total, trace());
  }
  if (state_->number_of_packet_to_filter > 0) MirtFilterTls(r.mb, *state_, trace());
  if (!h.reader_direct_copy) {
    read_ += r.mb.Len();
    co_return std::move(r);
  }
  // The switch: what the record layer already holds comes first, decrypted then raw.
  auto* layer = UnwrapRecordLayer(conn_.get());
  // Bytes the layer has already decrypted come before bytes it took off the socket but has not
  // decrypted, which matches their order on the wire.
  buf::MultiBuffer input = layer->TakeInput();
  buf::MultiBuffer raw_input = layer->TakeRawInput();
  if (trace_)
    trace_("Vision reader switched to the raw connection after " + std::to_string(read_ + r.mb.Len()) +
           " bytes; held " + std::to_string(input.Len()) + " decrypted and " + std::to_string(raw_input.Len()) +
           " raw bytes");
  buf::MergeMulti(r.mb, std::move(input));
  buf::MergeMulti(r.mb, std::move(raw_input));
  // Later calls return at the check above, because reader_direct_copy stays set.
  raw_ = UnwrapRawConn(conn_);
  inner_ = buf::NewReader(raw_);
  co_return std::move(r);
}

asio::awaitable<buf::CopyStatus> MirtWrite(std::shared_ptr<buf::Reader> reader, std::shared_ptr<buf::Writer> writer,
                                           std::shared_ptr<VisionWriter> vision, ConnPtr conn,
                                           std::shared_ptr<common::signal::ActivityTimer> timer, VisionTrace trace) {
  buf::CopyOptions opt;
  opt.activity = timer;
  // Without splicing, an ordinary copy loop carries the whole stream.
  if (!buf::SpliceEnabled()) co_return co_await buf::CopyLoop(*reader, *writer, opt);
  common::net::SysConn* from = nullptr;
  common::net::SysConn* to = nullptr;
  // Sets `from` and `to` by reference as a side effect; they are used only after the copy ends
  // with HandOver(), which happens only when this returned true.
  auto ready = [&] {
    if (!vision->direct() || !(from = buf::SpliceSocketOf(reader.get()))) return false;
    ConnPtr raw = UnwrapRawConn(conn);
    to = raw ? raw->AsSysConn() : nullptr;
    return to != nullptr;
  };
  HandOverWriter w(writer, ready);
  buf::CopyStatus copied = co_await buf::CopyLoop(*reader, w, opt);
  // End of stream and real errors return unchanged; only the hand-over goes on to splicing.
  if (!copied.err.Same(HandOver())) co_return copied;
  if (trace) trace("Vision uplink spliced from the client socket to the raw connection");
  Status st = co_await buf::SpliceCopy(*from, *to, timer);
  co_return buf::CopyStatus{st, false};
}

asio::awaitable<Status> MirtRead(std::shared_ptr<VisionReader> reader, std::shared_ptr<buf::Writer> link_writer,
                                 std::shared_ptr<common::signal::ActivityTimer> timer, ConnPtr client) {
  // The direct check runs at the top of each pass, so the read that performs the switch (returning
  // the held bytes) is delivered first, and the next pass copies the raw socket.
  for (;;) {
    if (reader->direct()) {
      // CopyRawConn: straight from the socket beneath the record layer.
      ConnPtr raw = reader->RawConn();
      Status err;
      // Splicing needs plain sockets on both sides and a link writer that writes straight to the
      // client connection; otherwise the raw connection goes through the buffered copy.
      if (buf::SpliceEnabled() && raw->AsSysConn() && client && client->AsSysConn() &&
          dynamic_cast<ConnWriter*>(link_writer.get())) {
        err = co_await buf::SpliceCopy(*raw->AsSysConn(), *client->AsSysConn(), timer);
      } else {
        buf::CopyOptions opt;
        opt.activity = timer;
        err = (co_await buf::copy(buf::NewReader(raw), link_writer, std::move(opt))).err;
      }
      if (err) co_return Error::New(kPackage, "failed to process response").Base(err);
      co_return Status{};
    }
    buf::ReadResult r = co_await reader->ReadMultiBuffer();
    // Data is written before the error is looked at, so a last chunk that arrives together with
    // end of stream still reaches the link.
    if (!r.mb.IsEmpty()) {
      if (timer) timer->Update();
      if (auto e = co_await link_writer->WriteMultiBuffer(std::move(r.mb))) co_return e;
    }
    if (r.err) {
      // End of stream ends the copy with success; any other error is returned.
      if (buf::IsEof(r.err)) co_return Status{};
      co_return r.err;
    }
  }
}

}  // namespace vexlo::proxy::vless
