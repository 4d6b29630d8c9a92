#pragma once
// DNS over HTTPS (RFC 8484, POST) over HTTP/2, with TLS ("https") or without ("h2c"): one
// connection to the server at a time, opened on demand and shared by every exchange. Each
// request looks like a browser's script fetch (the "fetch" header set) and carries random
// "X-Padding". The DNS feature's DoH name servers and the ECH record lookup both ask through
// it.
//
// A client's connection lives on one io thread (the settings' executor, or that of the
// caller that opened it); exchanges from other threads run there and return to their own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/net/http2/client.h"
#include "common/result.h"
#include "transport/internet/tls/conn.h"

namespace vexlo::transport::internet::doh {

// "scheme://host[:port][/path]" taken apart: the scheme lower-cased, the host without
// brackets, port 0 when absent, path "/" when absent, the authority as written.
struct Url {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string authority;
  std::string path;
};
// Fails with "missing scheme in ", "invalid port in " or "missing host in " + text, or with
// the address error of a malformed bracketed host.
Result<Url> SplitUrl(std::string_view text);

// Opens the connection beneath (TCP to the destination) on the calling coroutine's executor.
using DialFunc = std::function<asio::awaitable<Result<std::shared_ptr<common::net::Conn>>>(common::net::Destination)>;

struct ClientSettings {
  bool tls = true;         // "https"; false: "h2c"
  std::string authority;   // ":authority" of the requests and the name in error texts
  std::string path = "/";  // ":path"
  common::net::Destination dest;
  std::optional<tls::ClientOptions> tls_options;  // with `tls`
  DialFunc dial;
  // A connection without exchanges for this long is closed; 0: kept while it works.
  std::chrono::nanoseconds idle_timeout{0};
  // Nothing received for this long: a PING must come back within ping_timeout, or the
  // connection is closed; 0: no pings.
  std::chrono::nanoseconds read_idle_timeout{0};
  std::chrono::nanoseconds ping_timeout{std::chrono::seconds(15)};
  // Bounds each exchange, besides the caller's deadline; 0: only the caller's.
  std::chrono::nanoseconds request_timeout{0};
  // Where connections live; empty: the thread of the caller that opens one.
  asio::any_io_executor executor;
};

// Settings for a server at `url` (port 443 when it has none), with TLS or without: with TLS
// the "chrome" hello to the URL's host, whose certificate is checked against the system's
// roots for that host.
Result<ClientSettings> SettingsFor(bool tls, const Url& url, DialFunc dial);

struct Reply {
  int status = 0;
  std::vector<uint8_t> body;  // at most 65535 bytes
};

// The request head of one POST of a `body_size`-byte DNS message.
common::net::http2::Request PostRequest(const ClientSettings& s, size_t body_size);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientSettings s);
  ~Client();

  // POSTs one DNS message and returns the server's status and body, whatever the status.
  // Fails when no connection can be opened, the exchange breaks, the answer is larger than
  // 65535 bytes, or the deadline (or the request timeout) passes first.
  asio::awaitable<Result<Reply>> Post(std::vector<uint8_t> msg, std::chrono::steady_clock::time_point deadline);

  const ClientSettings& settings() const { return s_; }
  // Connections opened so far.
  uint64_t dials() const { return dials_.load(); }

  struct Live;

 private:
  explicit Client(ClientSettings s) : s_(std::move(s)) {}
  struct Outcome {
    Reply reply;
    Error err;
  };
  static asio::awaitable<Outcome> Exchange(std::shared_ptr<Client> self, std::vector<uint8_t> msg,
                                           std::chrono::steady_clock::time_point deadline);
  static asio::awaitable<Result<std::shared_ptr<Live>>> Connect(std::shared_ptr<Client> self,
                                                                std::chrono::steady_clock::time_point deadline);
  static asio::awaitable<Result<Reply>> RoundTrip(std::shared_ptr<Client> self, std::shared_ptr<Live> live,
                                                  std::vector<uint8_t> msg, std::chrono::steady_clock::time_point deadline);
  static asio::awaitable<void> Watch(std::weak_ptr<Client> weak, std::weak_ptr<Live> weak_live);
  void Forget(const std::shared_ptr<Live>& live);

  ClientSettings s_;
  std::atomic<uint64_t> dials_{0};
  std::mutex mu_;
  std::shared_ptr<Live> live_;  // the shared connection
};

}  // namespace vexlo::transport::internet::doh
