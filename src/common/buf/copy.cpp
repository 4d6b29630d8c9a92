#include "common/buf/copy.h"

#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/signal/activity_timer.h"

namespace vexlo::common::buf {

asio::awaitable<CopyStatus> copy(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w, CopyOptions opt) {
  co_return co_await copy_loop(*r, *w, std::move(opt));
}

asio::awaitable<CopyStatus> copy_loop(Reader& r, Writer& w, CopyOptions opt) {
  for (;;) {
    ReadResult rr = co_await r.read_multi_buffer();
    if (!rr.mb.empty()) {
      int64_t n = rr.mb.len();
      if (opt.activity) opt.activity->update();
      if (opt.size) opt.size->size += n;
      if (opt.stat) opt.stat->add(n);
      Status st = co_await w.write_multi_buffer(std::move(rr.mb));
      if (st) co_return CopyStatus{st, true};
    } else {
      rr.mb.release();
    }
    if (rr.err) {
      if (is_eof(rr.err)) co_return CopyStatus{};
      co_return CopyStatus{rr.err, false};
    }
  }
}

asio::awaitable<Status> copy_once_timeout(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w,
                                          std::chrono::nanoseconds d) {
  auto* tr = dynamic_cast<TimeoutReader*>(r.get());
  if (!tr) co_return Error::New("common/buf", "not a TimeoutReader");
  ReadResult rr = co_await tr->read_multi_buffer_timeout(d);
  if (rr.err) co_return rr.err;
  co_return co_await w->write_multi_buffer(std::move(rr.mb));
}

SpliceCandidates splice_candidates(Reader* r, Writer* w) {
  SpliceCandidates c;
  if (auto* rv = dynamic_cast<ReadVReader*>(r)) c.from = rv->conn()->sys_conn();
  if (auto* bw = dynamic_cast<BufferToBytesWriter*>(w)) c.to = bw->conn()->sys_conn();
  return c;
}

}  // namespace vexlo::common::buf
