/*
 * Runs the per-direction copy loop: it pulls multi-buffers from a Reader and updates the optional
 * observers with each chunk's length. Each chunk is then passed to the Writer, and the loop stops
 * at end of stream or the first error. It also has a single timed copy and a lookup of the raw
 * sockets behind a reader/writer pair.
 */
#include "common/buf/copy.h"

#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/signal/activity_timer.h"

namespace vexlo::common::buf {

asio::awaitable<CopyStatus> copy(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w, CopyOptions opt) {
  co_return co_await CopyLoop(*r, *w, std::move(opt));
}

asio::awaitable<CopyStatus> CopyLoop(Reader& r, Writer& w, CopyOptions opt) {
  for (;;) {
    ReadResult rr = co_await r.ReadMultiBuffer();
    // Data is written before the error is looked at, so a final chunk that arrives with end of
    // stream is not lost.
    if (!rr.mb.IsEmpty()) {
      int64_t n = rr.mb.Len();
      if (opt.activity) opt.activity->Update();
      if (opt.size) opt.size->Size += n;
      if (opt.stat) opt.stat->Add(n);
      Status st = co_await w.WriteMultiBuffer(std::move(rr.mb));
      if (st) co_return CopyStatus{st, true};
    } else {
      // An empty list may still hold buffer records, which are released here.
      rr.mb.release();
    }
    if (rr.err) {
      // Reaching the end of the source counts as success, so CopyStatus carries no error.
      if (IsEof(rr.err)) co_return CopyStatus{};
      co_return CopyStatus{rr.err, false};
    }
  }
}

asio::awaitable<Status> CopyOnceTimeout(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w,
                                          std::chrono::nanoseconds d) {
  auto* tr = dynamic_cast<TimeoutReader*>(r.get());
  if (!tr) co_return Error::New("common/buf", "not a TimeoutReader");
  ReadResult rr = co_await tr->ReadMultiBufferTimeout(d);
  if (rr.err) co_return rr.err;
  co_return co_await w->WriteMultiBuffer(std::move(rr.mb));
}

SpliceCandidates FindSpliceCandidates(Reader* r, Writer* w) {
  SpliceCandidates c;
  // Each side is filled in independently; the result is only true when both casts found a socket.
  if (auto* rv = dynamic_cast<ReadVReader*>(r)) c.from = rv->conn()->AsSysConn();
  if (auto* bw = dynamic_cast<BufferToBytesWriter*>(w)) c.to = bw->conn()->AsSysConn();
  return c;
}

}  // namespace vexlo::common::buf
