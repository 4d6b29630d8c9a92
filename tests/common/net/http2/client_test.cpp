// The HTTP/2 client against a real HTTP/2 server (nghttpd, cleartext): many streams at once on
// one connection, large bodies both ways, flow control with a slow reader, resets, pings.
#include "common/net/http2/client.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "common/buf/io_errors.h"
#include "common/net/socket_conn.h"
#include "support/sockets.h"
#include "support/subprocess.h"

namespace vexlo::common::net::http2 {
namespace {

// Reproducible pseudo-random bytes: each step of a linear congruential generator yields the top 8
// bits of its 32-bit state, so equal seeds give equal strings and bodies can be compared byte for
// byte.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return s;
}

class Nghttpd {
 public:
  // The server serves files from dir_ and, with --echo-upload, sends a POST body back as the
  // response; the constructor returns once the port accepts connections and prints the server
  // output if it never does.
  Nghttpd() {
    EXPECT_TRUE(test::HaveProgram("nghttpd")) << "nghttpd (nghttp2-server) is needed";
    test::WriteFile(dir_ / "big", big());
    test::WriteFile(dir_ / "small", "hello");
    port_ = test::FreeTcpPort();
    server_ = test::Child({"nghttpd", "--no-tls", "--echo-upload", "-d", dir_.path(), std::to_string(port_)}, {},
                          dir_ / "log");
    EXPECT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", port_); })) << server_.out();
  }
  static const std::string& big() {
    // 5 << 20 is 5,242,880 bytes, built once and shared by the served file and the comparisons.
    static const std::string b = Pattern(5 << 20, 7);
    return b;
  }
  int port() const { return port_; }

 private:
  test::TempDir dir_;
  int port_ = 0;
  test::Child server_;
};

// Runs body on a fresh io_context until no work is left. An exception from the coroutine is
// rethrown out of io.run(), and finished catches the case where the context ran dry while the
// coroutine was still suspended.
void RunIo(std::function<asio::awaitable<void>(asio::io_context&)> body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    finished = true;
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_TRUE(finished);
}

std::shared_ptr<Connection> Connect(asio::io_context& io, int port, Options opt = {}) {
  int fd = test::ConnectLoopback(uint16_t(port));
  EXPECT_GE(fd, 0);
  auto conn = std::make_shared<SocketConn>(io.get_executor(), fd, false);
  auto c = Connection::Start(io.get_executor(), conn, opt);
  EXPECT_TRUE(c.ok());
  return *c;
}

Request Get(int port, std::string path) {
  Request r;
  r.scheme = "http";
  r.authority = "127.0.0.1:" + std::to_string(port);
  r.path = std::move(path);
  return r;
}

asio::awaitable<std::string> ReadAll(std::shared_ptr<Stream> s, Error* err) {
  std::string out;
  std::vector<uint8_t> buf(7000);  // an odd size, to cut frames anywhere
  for (;;) {
    auto r = co_await s->Read(buf);
    // Bytes are appended before the error is looked at, since a read can return data together with
    // an error; EOF ends the body normally and leaves *err untouched.
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      if (!buf::IsEof(r.err)) *err = r.err;
      co_return out;
    }
  }
}

// One request and its outcome: an empty upload means a GET, and done is set only after the whole
// body was read.
struct Exchange {
  std::string path, upload;
  int status = 0;
  std::string body;
  Error err;
  bool done = false;
};

asio::awaitable<void> RunExchange(std::shared_ptr<Connection> c, int port, Exchange* x) {
  Request req = Get(port, x->path);
  if (!x->upload.empty()) {
    req.method = "POST";
    req.has_body = true;
    req.headers.push_back({"content-type", "application/octet-stream"});
  }
  auto s = c->Open(req);
  if (!s) {
    x->err = s.error();
    co_return;
  }
  auto stream = *s;
  if (!x->upload.empty()) {
    const auto* p = reinterpret_cast<const uint8_t*>(x->upload.data());
    // The upload goes out in 50000-byte writes; a 2,097,152-byte body takes 41 full writes and a
    // last one of 47,152 bytes.
    for (size_t off = 0; off < x->upload.size(); off += 50000) {
      auto w = co_await stream->Write(std::span(p + off, std::min<size_t>(50000, x->upload.size() - off)));
      if (w.err) {
        x->err = w.err;
        co_return;
      }
    }
    // Ends the request body once every chunk is written, before the response is awaited.
    EXPECT_FALSE(stream->CloseWrite());
  }
  auto head = co_await stream->ReadResponse();
  if (!head) {
    x->err = head.error();
    co_return;
  }
  x->status = head->status;
  x->body = co_await ReadAll(stream, &x->err);
  x->done = true;
}

TEST(Http2Client, ManyConcurrentStreamsWithLargeBodiesBothWays) {
  Nghttpd server;
  std::vector<Exchange> xs;
  for (int i = 0; i < 6; ++i) xs.push_back({"/big", "", 0, "", {}, false});
  // Echo bodies are 2 MiB plus 12345·i bytes with seed i, so for i = 3 the body is 2,134,187 bytes
  // and each stream carries different data.
  for (int i = 0; i < 4; ++i) xs.push_back({"/echo", Pattern((2 << 20) + 12345 * size_t(i), uint32_t(i)), 0, "", {}, false});
  xs.push_back({"/missing", "", 0, "", {}, false});
  RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
    auto c = Connect(io, server.port());
    // All exchanges share the one connection and run at once; they write into xs, which outlives
    // RunIo.
    for (auto& x : xs) asio::co_spawn(io, RunExchange(c, server.port(), &x), asio::detached);
    // Pings go through while the streams move data.
    for (int i = 0; i < 3; ++i) {
      auto rtt = co_await c->Ping(std::chrono::seconds(30));
      EXPECT_TRUE(rtt.ok()) << rtt.error().String();
    }
    asio::steady_timer t(io);
    // Polls every 20 ms, at most 3000 times or about a minute, until each exchange has finished or
    // failed; closing earlier would cut streams still moving data.
    for (int i = 0; i < 3000 && !std::all_of(xs.begin(), xs.end(), [](auto& x) { return x.done || x.err; }); ++i) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await c->Close();
  });
  for (auto& x : xs) {
    SCOPED_TRACE(x.path);
    EXPECT_FALSE(x.err) << x.err.String();
    if (x.path == "/missing") {
      EXPECT_EQ(x.status, 404);
      continue;
    }
    EXPECT_EQ(x.status, 200);
    const std::string& want = x.upload.empty() ? Nghttpd::big() : x.upload;
    EXPECT_EQ(x.body.size(), want.size());
    // Compared through EXPECT_TRUE so a mismatch does not print both multi-megabyte strings; the
    // size check above already shows how far they differ.
    EXPECT_TRUE(x.body == want);
  }
}

TEST(Http2Client, SlowReaderHoldsOneWindowAndResetLeavesTheConnectionUsable) {
  Nghttpd server;
  Options opt;
  // A 100000-byte stream window is far below the 5 MiB body, so the server must stop and wait for
  // credit.
  opt.stream_window = 100000;
  opt.connection_window = 1 << 20;
  RunIo([&](asio::io_context& io) -> asio::awaitable<void> {
    auto c = Connect(io, server.port(), opt);
    auto s = c->Open(Get(server.port(), "/big"));
    EXPECT_TRUE(s.ok());
    auto head = co_await (*s)->ReadResponse();
    EXPECT_TRUE(head.ok());
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Get("content-length"), std::to_string(Nghttpd::big().size()));
    // Nobody reads: after several round trips the server has sent all the window allows.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE((co_await c->Ping(std::chrono::seconds(30))).ok());
    // Data sits in the stream's buffer but never more than its window, because unread data earns
    // the server no further credit.
    EXPECT_GT((*s)->buffered(), 0u);
    EXPECT_LE((*s)->buffered(), opt.stream_window);
    Error err;
    std::string body = co_await ReadAll(*s, &err);
    EXPECT_FALSE(err) << err.String();
    EXPECT_TRUE(body == Nghttpd::big());

    // A stream given up half-way is reset; the connection and its windows stay usable.
    auto cut = c->Open(Get(server.port(), "/big"));
    EXPECT_TRUE(cut.ok());
    std::vector<uint8_t> buf(10000);
    EXPECT_TRUE((co_await (*cut)->ReadResponse()).ok());
    // One read first, so the stream is reset in the middle of its body.
    EXPECT_FALSE((co_await (*cut)->Read(buf)).err);
    (*cut)->Reset();
    auto r = co_await (*cut)->Read(buf);
    EXPECT_TRUE(r.err);
    for (int i = 0; i < 3; ++i) {
      Exchange x{"/big", "", 0, "", {}, false};
      co_await RunExchange(c, server.port(), &x);
      EXPECT_FALSE(x.err) << x.err.String();
      EXPECT_TRUE(x.body == Nghttpd::big());
    }
    EXPECT_TRUE(c->Usable());
    co_await c->Close();
    // After Close the connection reports itself unusable and refuses new streams.
    EXPECT_FALSE(c->Usable());
    EXPECT_FALSE(c->Open(Get(server.port(), "/small")).ok());
  });
}

}  // namespace
}  // namespace vexlo::common::net::http2
