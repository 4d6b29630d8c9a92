#pragma once
// The HTTP header camouflage: the client writes a made-up HTTP request header in front of its
// first bytes and skips the server's made-up response header before its first read; the
// server checks the request header and answers with its response header (or, when the
// request was bad, with a 400 or 404 response as the connection closes).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "common/buf/buffer.h"
#include "common/result.h"
#include "transport/internet/conn_wrapper.h"
#include "transport/internet/header.h"
#include "transport/internet/headers/http/config.h"

namespace vexlo::transport::internet::headers::http {

// The largest header the reader accepts, and the room every header text must fit into.
inline constexpr size_t kMaxHeaderLength = 8192;

// Header read failures: "Header Mismatch." and "Header too long.". Compare with Error::Is.
const Error& ErrHeaderMisMatch();
const Error& ErrHeaderToLong();

// The parsed start of an HTTP request.
struct Request {
  std::string method;
  std::string uri;
  std::string path;  // the URI's path, percent-decoded
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Parses a request header (request line, header lines, final empty line).
Result<Request> ParseRequest(std::string_view text);

// Reads the peer's header once. With `expected` (server side) the header must be a request
// whose path is one of expected->uri.
class HeaderReader {
 public:
  explicit HeaderReader(std::optional<RequestConfig> expected = std::nullopt) : expected_(std::move(expected)) {}
  // The bytes that arrived behind the header, if any.
  asio::awaitable<Result<common::buf::BufferPtr>> Read(common::net::Conn& conn);

 private:
  std::optional<RequestConfig> expected_;
};

// Writes one fixed header text once.
class HeaderWriter {
 public:
  explicit HeaderWriter(std::string header) : header_(std::move(header)) {}
  asio::awaitable<vexlo::Status> Write(common::net::Conn& conn);
  const std::string& Text() const { return header_; }

 private:
  std::string header_;
};

// The connection wrapper. Used by one reading and one writing task at a time.
class Conn final : public ConnWrapper {
 public:
  // Null parts do nothing. The error writers are set on the server side only.
  Conn(std::shared_ptr<common::net::Conn> inner, std::unique_ptr<HeaderReader> reader, std::unique_ptr<HeaderWriter> writer,
       std::shared_ptr<const std::string> error_text, std::shared_ptr<const std::string> mismatch_text,
       std::shared_ptr<const std::string> too_long_text);
  ~Conn() override;

  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override;
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override;
  // Server side: when no response was written yet, the error response that fits the header
  // read's failure goes out first.
  vexlo::Status Close() override;
  common::net::SysConn* AsSysConn() override;

 private:
  std::unique_ptr<HeaderReader> one_time_reader_;
  std::unique_ptr<HeaderWriter> one_time_writer_;
  bool reader_done_ = false;
  bool writer_done_ = false;
  common::buf::BufferPtr read_buffer_;
  std::shared_ptr<const std::string> error_text_, mismatch_text_, too_long_text_;
  Error err_reason_;
  std::optional<asio::any_io_executor> ex_;
  bool closed_ = false;
};

class Authenticator final : public ConnectionAuthenticator {
 public:
  // Fails when a header text could not fit into kMaxHeaderLength bytes.
  static Result<std::shared_ptr<Authenticator>> New(Config config);

  std::shared_ptr<common::net::Conn> Client(std::shared_ptr<common::net::Conn> conn) override;
  std::shared_ptr<common::net::Conn> Server(std::shared_ptr<common::net::Conn> conn) override;

  // A client request header with one random pick per list.
  std::string ClientHeaderText() const;
  const std::string& ServerHeaderText() const { return *response_text_; }

 private:
  explicit Authenticator(Config config);
  Config config_;
  // Built once per listener.
  std::shared_ptr<const std::string> response_text_, error_text_, mismatch_text_, too_long_text_;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" for now.
std::string HttpDateNow();

// Enters the header records and the Authenticator creator.
vexlo::Status Register();

}  // namespace vexlo::transport::internet::headers::http
