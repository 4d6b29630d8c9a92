#pragma once
// An HTTP/2 client connection (nghttp2) over any of our byte streams: plain TCP, TLS, or any
// other Conn. Many request streams share the connection; each stream's request body is written
// and its response body read as they go, with HTTP/2 flow control: the peer may send a stream
// only as much as its window, and the window opens again as the reader takes the data, so a
// slow reader holds at most one window of its stream in memory.
//
// A connection lives on one io thread: Start, Open and every stream operation are called from
// the executor the connection was started on.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/buf/io.h"
#include "common/net/conn.h"
#include "common/result.h"

namespace vexlo::common::net::http2 {

struct Header {
  std::string name, value;
};

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<Header> headers;  // lower-case names
  bool has_body = false;        // false: the request ends with its headers
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  // The first header of `name` (lower case), or empty.
  std::string Get(std::string_view name) const;
};

struct Options {
  uint32_t stream_window = 1 << 20;      // what the peer may send per stream before we read it
  uint32_t connection_window = 8 << 20;  // ... and on the whole connection
  uint32_t max_concurrent_streams = 100;
  size_t send_buffer = 64 << 10;         // request bytes queued per stream before Write waits
  size_t max_header_bytes = 64 << 10;    // a response's header block beyond this resets the stream
};

class Connection;

// One request/response exchange.
class Stream final : public common::buf::ByteReader, public common::buf::ByteWriter {
 public:
  ~Stream() override;
  // Request body: queued for sending; waits while more than Options::send_buffer bytes of this
  // stream are queued. Fails once the stream or the connection has ended.
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override;
  // Ends the request body.
  Status CloseWrite();
  // The response head (informational 1xx heads are skipped).
  asio::awaitable<Result<Response>> ReadResponse();
  // Response body; eof() at its end, an error when the stream was reset or the connection lost.
  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override;
  // Abandons the exchange (RST_STREAM CANCEL when still open).
  void Reset();
  int32_t id() const { return id_; }
  // Response bytes received and not read yet.
  size_t buffered() const;
  // Trailers after the body, once it has ended.
  const std::vector<Header>& trailers() const;

  struct State;

 private:
  friend class Connection;
  Stream(std::shared_ptr<Connection> conn, std::shared_ptr<State> state);
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<State> st_;
  int32_t id_ = -1;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Sends the connection preface and settings and starts reading and writing on `ex`.
  static Result<std::shared_ptr<Connection>> Start(asio::any_io_executor ex, std::shared_ptr<Conn> conn,
                                                   Options opt = {});
  ~Connection();

  // Opens a stream and sends the request head. Fails when the connection can take no more
  // streams (closed, GOAWAY received).
  Result<std::shared_ptr<Stream>> Open(const Request& req);
  // Round trip of a PING; fails when `timeout` passes first or the connection ends.
  asio::awaitable<Result<std::chrono::nanoseconds>> Ping(std::chrono::nanoseconds timeout);
  // True while new streams may be opened.
  bool Usable() const;
  size_t ActiveStreams() const;
  // Ends the connection: every open stream fails; waits until the reading and writing tasks
  // have finished.
  asio::awaitable<void> Close();
  // The error that ended the connection, if any.
  Error Failure() const;

  struct Impl;

 private:
  friend class Stream;
  Connection() = default;
  std::shared_ptr<Impl> impl_;  // shared with the reading and writing tasks
};

}  // namespace vexlo::common::net::http2
