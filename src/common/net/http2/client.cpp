/*
 * Drives an nghttp2 client session in memory mode over a Conn. ReadLoop feeds received bytes to
 * nghttp2_session_mem_recv, whose callbacks fill each stream's State and wake its notifiers.
 * WriteLoop drains nghttp2_session_mem_send into Conn writes and sleeps on want_write, which each
 * step that may create output signals. Stream methods queue request bytes, which DataRead hands to
 * nghttp2, and consume the response bytes they take, which reopens the flow-control windows
 * because automatic window updates are off. Impl is shared by the Connection and both loops, and
 * Fail tears it down once.
 */
#include "common/net/http2/client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "common/buf/io_errors.h"
#include "common/signal/notifier.h"
#include "common/task/task_group.h"

namespace vexlo::common::net::http2 {
namespace {

constexpr std::string_view kCaller = "common/net/http2";
// WriteLoop batches frames up to about this many bytes per Conn write; ReadLoop reads at most
// kReadChunk per call.
constexpr size_t kWriteChunk = 64 << 10;
constexpr size_t kReadChunk = 16 << 10;

Error NgError(std::string what, int code) {
  return Error::New(kCaller, std::move(what) + ": " + nghttp2_strerror(code));
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return h.value;
  return {};
}

// Held by the Stream and by the connection's streams map, and known to nghttp2 as raw stream user
// data and data source pointers; the map entry keeps it alive while nghttp2 may call back with it.
struct Stream::State {
  explicit State(const asio::any_io_executor& ex) : readable(ex), writable(ex) {}
  int32_t id = -1;
  // request body
  std::vector<uint8_t> send;
  size_t send_off = 0;
  bool send_end = false;
  // Set when DataRead returned NGHTTP2_ERR_DEFERRED; the next Write or CloseWrite must resume the
  // data before nghttp2 asks for it again.
  bool deferred = false;
  // response
  bool head_done = false;
  Response building, response;
  // Running size of the current header block, counted as name + value + 32 per field and checked
  // against max_header_bytes.
  size_t header_bytes = 0;
  std::vector<uint8_t> recv;
  size_t recv_off = 0;
  bool recv_end = false;
  std::vector<Header> trailers;
  bool closed = false;  // nghttp2 is done with the stream
  Error err;
  signal::Notifier readable, writable;

  size_t PendingSend() const { return send.size() - send_off; }
};

struct PingWait {
  explicit PingWait(const asio::any_io_executor& ex) : done(ex) {}
  signal::Notifier done;
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds rtt{};
  bool acked = false;
};

struct Connection::Impl {
  Impl(asio::any_io_executor e, std::shared_ptr<Conn> c, Options o)
      : ex(std::move(e)), conn(std::move(c)), opt(o), want_write(ex) {}
  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  asio::any_io_executor ex;
  std::shared_ptr<Conn> conn;
  Options opt;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream::State>> streams;
  signal::Notifier want_write;
  std::shared_ptr<task::TaskGroup> tasks;
  bool goaway = false;
  bool closed = false;
  Error failure;
  std::unordered_map<uint64_t, std::shared_ptr<PingWait>> pings;
  uint64_t next_ping = 1;
  std::vector<uint8_t> out;

  static Stream::State* StateOf(nghttp2_session* s, int32_t id) {
    return static_cast<Stream::State*>(nghttp2_session_get_stream_user_data(s, id));
  }

  // Runs at most once. Streams that had already received their end get no error, so Read still
  // reports eof. Shutting the notifiers down wakes the waiting Writes, Reads, ReadResponses, Pings
  // and WriteLoop, and closing the Conn ends ReadLoop's pending read.
  void Fail(Error err) {
    if (closed) return;
    closed = true;
    failure = err;
    for (auto& [id, st] : streams) {
      st->closed = true;
      if (!st->err && !st->recv_end) st->err = err;
      st->readable.shutdown();
      st->writable.shutdown();
    }
    streams.clear();
    for (auto& [k, p] : pings) p->done.shutdown();
    want_write.shutdown();
    (void)conn->Close();
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<Impl> d) {
    while (!d->closed) {
      d->out.clear();
      // Each chunk is copied because the pointer from nghttp2_session_mem_send is valid only until
      // the next call. A batch stops once it reaches kWriteChunk, so it may overshoot by one
      // chunk.
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(d->session, &data);
        if (n < 0) {
          d->Fail(NgError("failed to send", int(n)));
          co_return;
        }
        if (n == 0) break;
        d->out.insert(d->out.end(), data, data + n);
        if (d->out.size() >= kWriteChunk) break;
      }
      if (!d->out.empty()) {
        auto r = co_await d->conn->Write(d->out);
        if (r.err) {
          d->Fail(Error::New(kCaller, "failed to write").Base(r.err));
          co_return;
        }
        // More output may be ready, so nghttp2 is asked again before waiting.
        continue;
      }
      // With nothing to send and nghttp2 wanting neither to read nor to write, the session is
      // over, and the connection is failed for that reason.
      if (!nghttp2_session_want_read(d->session) && !nghttp2_session_want_write(d->session)) {
        d->Fail(Error::New(kCaller, "connection finished"));
        co_return;
      }
      co_await d->want_write.Wait();
    }
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Impl> d) {
    std::vector<uint8_t> buf(kReadChunk);
    while (!d->closed) {
      auto r = co_await d->conn->Read(buf);
      // Fail may have run while the read was pending (Close closes the Conn), and the session must
      // not be fed after that.
      if (d->closed) co_return;
      // Bytes that arrive together with an error are processed before the error ends the loop.
      if (r.n > 0) {
        ssize_t rv = nghttp2_session_mem_recv(d->session, buf.data(), r.n);
        if (rv < 0) {
          d->Fail(NgError("bad HTTP/2 input", int(rv)));
          co_return;
        }
        // Receiving may queue replies such as SETTINGS or PING acknowledgements and window
        // updates, so WriteLoop is woken.
        d->want_write.Signal();
      }
      if (r.err) {
        d->Fail(Error::New(kCaller, "connection lost").Base(r.err));
        co_return;
      }
    }
  }

  // nghttp2 calls this to fill a DATA frame of at most `length` bytes. An empty queue after the
  // body has ended sends END_STREAM with no data; an empty queue before that defers the stream
  // until Write or CloseWrite resumes it. Example with send_buffer at 64 KiB: 100 KiB queued and
  // 16 KiB frames leave 84, 68 and then 52 KiB pending, and only the third frame wakes a waiting
  // Write.
  static ssize_t DataRead(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    auto* d = static_cast<Impl*>(user);
    auto* s = static_cast<Stream::State*>(source->ptr);
    size_t avail = s->PendingSend();
    if (avail == 0) {
      if (s->send_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, avail);
    std::memcpy(buf, s->send.data() + s->send_off, n);
    s->send_off += n;
    if (s->send_off == s->send.size()) {
      s->send.clear();
      s->send_off = 0;
      if (s->send_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    if (s->PendingSend() <= d->opt.send_buffer) s->writable.Signal();
    return ssize_t(n);
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* d = static_cast<Impl*>(user);
    auto* s = StateOf(session, frame->hd.stream_id);
    if (!s) return 0;
    // When the block passes max_header_bytes, the error is stored first so OnStreamClose keeps
    // this reason. The callback then fails, which makes nghttp2 reset this stream rather than the
    // connection.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > d->opt.max_header_bytes) {
      s->err = Error::New(kCaller, "response header block too large");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Once the head is done, every field goes to the trailers, pseudo-headers included; before
    // that, pseudo-headers other than :status are dropped.
    if (s->head_done) {
      s->trailers.push_back({std::string(n), std::string(v)});
    } else if (n == ":status") {
      int status = 0;
      // A non-digit, or any digit after the value reached 1000, gives 1000, so a malformed status
      // never falls in the 1xx range. "204" gives 204, "2x4" gives 1000, and an empty value leaves
      // 0.
      for (char c : v) status = (c >= '0' && c <= '9' && status < 1000) ? status * 10 + (c - '0') : 1000;
      s->building.status = status;
    } else if (!n.empty() && n[0] != ':') {
      s->building.headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* d = static_cast<Impl*>(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        auto* s = StateOf(session, frame->hd.stream_id);
        if (!s) break;
        // A complete 1xx head is discarded with its header byte count, and the next head is built
        // from scratch; any other status makes the head final. A later HEADERS frame carries
        // trailers and matters here only for END_STREAM.
        if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done) {
          if (s->building.status >= 100 && s->building.status < 200) {
            s->building = {};
            s->header_bytes = 0;
          } else {
            s->response = std::move(s->building);
            s->head_done = true;
          }
        }
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->recv_end = true;
        s->readable.Signal();
        break;
      }
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
          // The key is read back with the same byte copy that Ping used to write it. An
          // acknowledgement whose ping already timed out and was erased is ignored.
          uint64_t key;
          std::memcpy(&key, frame->ping.opaque_data, 8);
          auto it = d->pings.find(key);
          if (it != d->pings.end()) {
            it->second->acked = true;
            it->second->rtt = std::chrono::steady_clock::now() - it->second->start;
            it->second->done.Signal();
          }
        }
        break;
      case NGHTTP2_GOAWAY:
        // This only blocks new streams through Usable(); streams already open carry on.
        d->goaway = true;
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    auto* s = StateOf(session, id);
    // With automatic window updates off, discarded data must be consumed here, or the connection
    // window would shrink for good.
    if (!s || s->closed) {
      // Nobody reads it: give the window back at once.
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    // A fully read buffer is reset before appending, so it does not grow with data already handed
    // out.
    if (s->recv_off > 0 && s->recv_off == s->recv.size()) {
      s->recv.clear();
      s->recv_off = 0;
    }
    s->recv.insert(s->recv.end(), data, data + len);
    s->readable.Signal();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* d = static_cast<Impl*>(user);
    auto it = d->streams.find(id);
    if (it == d->streams.end()) return 0;
    auto st = it->second;
    d->streams.erase(it);
    // A stream that closes after END_STREAM gets no error. One that closes before it gets the
    // peer's reset code, or a plain early-close error when the code is 0.
    st->closed = true;
    if (!st->recv_end && !st->err)
      st->err = code ? Error::New(kCaller, "stream reset by the server: " + std::string(nghttp2_http2_strerror(code)))
                     : Error::New(kCaller, "stream closed before its end");
    st->readable.shutdown();
    st->writable.shutdown();
    return 0;
  }
};

Result<std::shared_ptr<Connection>> Connection::Start(asio::any_io_executor ex, std::shared_ptr<Conn> conn,
                                                      Options opt) {
  auto d = std::make_shared<Impl>(ex, std::move(conn), opt);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::OnStreamClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Windows reopen only when Stream::Read, Stream::Reset or OnDataChunk consume data, which bounds
  // what a slow reader holds.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_client_new2(&d->session, cbs, d.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return NgError("failed to create HTTP/2 session", rv);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opt.stream_window},
                                 {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opt.max_concurrent_streams}};
  rv = nghttp2_submit_settings(d->session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // The HTTP/2 connection window starts at 65535, so only a larger value needs raising.
  if (rv == 0 && opt.connection_window > 65535)
    rv = nghttp2_session_set_local_window_size(d->session, NGHTTP2_FLAG_NONE, 0, int32_t(opt.connection_window));
  if (rv != 0) return NgError("failed to send settings", rv);
  // On the failures above, d is dropped and its destructor frees the session. From here the loops
  // share d, and the first want_write signal makes WriteLoop send the preface and settings.
  std::shared_ptr<Connection> c(new Connection());
  c->impl_ = d;
  d->tasks = task::TaskGroup::make(ex);
  d->tasks->Spawn(Impl::ReadLoop(d));
  d->tasks->Spawn(Impl::WriteLoop(d));
  d->want_write.Signal();
  return c;
}

// Streams hold a shared_ptr to the connection, so this cannot run while any Stream still exists.
// The tasks are cancelled after Fail has woken them.
Connection::~Connection() {
  impl_->Fail(Error::New(kCaller, "connection closed"));
  impl_->tasks->Cancel();
}

Result<std::shared_ptr<Stream>> Connection::Open(const Request& req) {
  auto& d = *impl_;
  if (!Usable()) return Error::New(kCaller, "connection cannot take new streams").Base(d.failure);
  // No NO_COPY flag is set, so nghttp2 copies names and values during submit; the pointers into
  // req and into the literals only need to last for this call. The pseudo-headers come first, as
  // HTTP/2 requires.
  std::vector<nghttp2_nv> nva;
  nva.reserve(4 + req.headers.size());
  auto add = [&](std::string_view n, const std::string& v) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":method", req.method);
  add(":scheme", req.scheme);
  add(":authority", req.authority);
  add(":path", req.path);
  for (const auto& h : req.headers) add(h.name, h.value);
  auto st = std::make_shared<Stream::State>(d.ex);
  // Without a body no data provider is passed, so the HEADERS frame carries END_STREAM, and
  // send_end makes Write fail with ClosedPipe.
  st->send_end = !req.has_body;
  nghttp2_data_provider prd;
  prd.source.ptr = st.get();
  prd.read_callback = &Impl::DataRead;
  int32_t id = nghttp2_submit_request(d.session, nullptr, nva.data(), nva.size(), req.has_body ? &prd : nullptr,
                                      st.get());
  if (id < 0) return NgError("failed to open a stream", id);
  st->id = id;
  d.streams[id] = st;
  d.want_write.Signal();
  std::shared_ptr<Stream> s(new Stream(shared_from_this(), st));
  s->id_ = id;
  return s;
}

asio::awaitable<Result<std::chrono::nanoseconds>> Connection::Ping(std::chrono::nanoseconds timeout) {
  auto d = impl_;
  if (d->closed) co_return Error::New(kCaller, "connection closed").Base(d->failure);
  auto wait = std::make_shared<PingWait>(d->ex);
  // Keys come from a per-connection counter, so concurrent pings are told apart by their 8 opaque
  // bytes.
  uint64_t key = d->next_ping++;
  uint8_t opaque[8];
  std::memcpy(opaque, &key, 8);
  int rv = nghttp2_submit_ping(d->session, NGHTTP2_FLAG_NONE, opaque);
  if (rv != 0) co_return NgError("failed to send a ping", rv);
  wait->start = std::chrono::steady_clock::now();
  d->pings[key] = wait;
  d->want_write.Signal();
  co_await wait->done.WaitFor(timeout);
  // Erasing after the wait means a late acknowledgement finds nothing. acked is checked first, so
  // a received ack is reported even if the connection failed afterwards.
  d->pings.erase(key);
  if (wait->acked) co_return wait->rtt;
  if (d->closed) co_return Error::New(kCaller, "connection closed").Base(d->failure);
  co_return Error::New(kCaller, "ping timed out");
}

bool Connection::Usable() const { return !impl_->closed && !impl_->goaway; }
size_t Connection::ActiveStreams() const { return impl_->streams.size(); }
Error Connection::Failure() const { return impl_->failure; }

asio::awaitable<void> Connection::Close() {
  auto d = impl_;
  d->Fail(Error::New(kCaller, "connection closed"));
  co_await d->tasks->Join();
}

Stream::Stream(std::shared_ptr<Connection> conn, std::shared_ptr<State> state)
    : conn_(std::move(conn)), st_(std::move(state)) {}

Stream::~Stream() { Reset(); }

void Stream::Reset() {
  auto& d = *conn_->impl_;
  // Returns at once when the stream has already ended. Otherwise the state stays in streams until
  // nghttp2 reports the close.
  if (st_->closed) return;
  st_->closed = true;
  if (!st_->err && !st_->recv_end) st_->err = Error::New(kCaller, "stream reset");
  if (!d.closed) {
    // What was received and will not be read gives its connection window back.
    if (size_t unread = st_->recv.size() - st_->recv_off) nghttp2_session_consume(d.session, st_->id, unread);
    nghttp2_submit_rst_stream(d.session, NGHTTP2_FLAG_NONE, st_->id, NGHTTP2_CANCEL);
    d.want_write.Signal();
  }
  // Clearing recv_end as well means a later Read reports the error or ClosedPipe instead of eof.
  st_->recv.clear();
  st_->recv_off = 0;
  st_->recv_end = false;
  st_->readable.shutdown();
  st_->writable.shutdown();
}

asio::awaitable<common::buf::IoResult> Stream::Write(std::span<const uint8_t> p) {
  // The local copies keep the state and connection alive in the coroutine frame across its waits.
  auto conn = conn_;
  auto st = st_;
  auto& d = *conn->impl_;
  while (!st->closed && !st->err && st->PendingSend() > d.opt.send_buffer) co_await st->writable.Wait();
  if (st->closed || st->err || st->send_end)
    co_return common::buf::IoResult{0, st->err ? st->err : common::buf::ClosedPipe()};
  st->send.insert(st->send.end(), p.begin(), p.end());
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(d.session, st->id);
  }
  d.want_write.Signal();
  co_return common::buf::IoResult{p.size(), {}};
}

Status Stream::CloseWrite() {
  auto& d = *conn_->impl_;
  // A repeated call does nothing. A first call on a stream that has already ended returns that
  // stream's error.
  if (st_->send_end) return {};
  st_->send_end = true;
  if (st_->closed) return st_->err;
  // Resuming lets DataRead run again and send END_STREAM on an empty queue.
  if (st_->deferred) {
    st_->deferred = false;
    nghttp2_session_resume_data(d.session, st_->id);
  }
  d.want_write.Signal();
  return {};
}

asio::awaitable<Result<Response>> Stream::ReadResponse() {
  auto conn = conn_;
  auto st = st_;
  while (!st->head_done) {
    if (st->err) co_return st->err;
    if (st->closed) co_return Error::New(kCaller, "stream closed without a response");
    co_await st->readable.Wait();
  }
  co_return st->response;
}

asio::awaitable<common::buf::IoResult> Stream::Read(std::span<uint8_t> p) {
  auto conn = conn_;
  auto st = st_;
  auto& d = *conn->impl_;
  for (;;) {
    // Buffered data is served first, even after the connection failed, since Fail keeps recv.
    // After that comes eof if END_STREAM was seen, checked before any error.
    if (st->recv_off < st->recv.size()) {
      size_t n = std::min(p.size(), st->recv.size() - st->recv_off);
      std::memcpy(p.data(), st->recv.data() + st->recv_off, n);
      st->recv_off += n;
      if (st->recv_off == st->recv.size()) {
        st->recv.clear();
        st->recv_off = 0;
      }
      if (!d.closed) {
        // The data is taken: open the windows again.
        nghttp2_session_consume(d.session, st->id, n);
        d.want_write.Signal();
      }
      co_return common::buf::IoResult{n, {}};
    }
    if (st->recv_end) co_return common::buf::IoResult{0, common::buf::eof()};
    if (st->err) co_return common::buf::IoResult{0, st->err};
    if (st->closed) co_return common::buf::IoResult{0, common::buf::ClosedPipe()};
    co_await st->readable.Wait();
  }
}

size_t Stream::buffered() const { return st_->recv.size() - st_->recv_off; }
const std::vector<Header>& Stream::trailers() const { return st_->trailers; }

}  // namespace vexlo::common::net::http2
