/*
 * Wraps a connection so that its first bytes look like an HTTP/1.1 exchange: the dialling side
 * writes a configured request head before its first payload and skips the response head on its
 * first read, while the accepting side parses and checks the request head, then writes a prepared
 * response head. Authenticator checks at creation that the configured heads fit the reader's size
 * limit and prepares the response and error texts once. Conn runs its one-time HeaderReader and
 * HeaderWriter lazily on the first Read and Write, keeps bytes read past the head for later reads,
 * and on Close of a server connection that never answered sends a 400 or 404 in the background.
 */
#include "transport/internet/headers/http/http.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "common/protocol/http/head_parser.h"
#include "common/registry.h"

namespace vexlo::transport::internet::headers::http {

namespace {

constexpr std::string_view kPkg = "transport/internet/headers/http";
namespace hp = common::protocol::http;
constexpr std::string_view kCRLF = "\r\n";
constexpr std::chrono::seconds kErrorWriteTimeout{5};

// Sends a late error response, then closes.
asio::awaitable<void> AnswerAndClose(std::shared_ptr<common::net::Conn> inner, std::shared_ptr<const std::string> text) {
  // The deadline stops a peer that never reads from keeping the connection open; write and close
  // errors are dropped, as this detached coroutine has no caller to report to.
  inner->SetWriteDeadline(std::chrono::steady_clock::now() + kErrorWriteTimeout);
  (void)co_await inner->Write(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  (void)inner->Close();
}

// Returns a random element from a per-thread generator; an empty list yields a reference to a
// static empty string, and a one-element list skips the generator.
const std::string& pick(const std::vector<std::string>& list) {
  static const std::string empty;
  if (list.empty()) return empty;
  if (list.size() == 1) return list[0];
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)];
}

size_t longest(const std::vector<std::string>& list) {
  size_t n = 0;
  for (const auto& s : list) n = std::max(n, s.size());
  return n;
}

// An upper bound on what AppendHeaders writes: name, ": ", the longest value and CRLF per header.
// Example: Host with values a.com and bb.com gives 4 + 2 + 6 + 2 = 14.
size_t HeadersRoom(const std::vector<Header>& headers) {
  size_t n = 0;
  for (const auto& h : headers) n += h.name.size() + 2 + longest(h.value) + 2;
  return n;
}

// Names compare case-insensitively, so a configured "date" header also suppresses the automatic
// Date line.
bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
  return false;
}

void AppendHeaders(std::string& out, const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    out += h.name;
    out += ": ";
    out += pick(h.value);
    out += kCRLF;
  }
}

std::string ResponseText(const std::string& version, const std::string& code, const std::string& reason,
                          const std::vector<Header>& headers) {
  std::string out = "HTTP/" + version + " " + code + " " + reason + std::string(kCRLF);
  AppendHeaders(out, headers);
  // The Date line is stamped when the text is built, not when it is sent.
  if (!HasHeader(headers, "Date")) out += "Date: " + HttpDateNow() + std::string(kCRLF);
  out += kCRLF;
  return out;
}

std::string ErrorResponse(const std::string& code, const std::string& reason) {
  return ResponseText("1.1", code, reason,
                       {{"Connection", {"close"}}, {"Cache-Control", {"private"}}, {"Content-Length", {"0"}}});
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes with hex digits of either case and leaves every other byte, '+' included, as
// it is; a '%' without two hex digits after it fails the whole path. Example: "/a%2Fb" gives
// "/a/b", while "/a%2" fails.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

Error malformed(std::string what) { return Error::New(kPkg, "malformed HTTP request: " + std::move(what)); }

}  // namespace

const Error& ErrHeaderMisMatch() {
  // Allocated once and never freed, so the reference stays valid even during static destruction;
  // Conn::Close matches read errors against it with Is().
  static const Error& e = *new Error(Error::New(kPkg, "Header Mismatch."));
  return e;
}

const Error& ErrHeaderToLong() {
  static const Error& e = *new Error(Error::New(kPkg, "Header too long."));
  return e;
}

// Formats the current UTC time as weekday, two-digit day, month name, four-digit year, hh:mm:ss
// and "GMT"; gmtime_r fills a local struct instead of shared static storage.
std::string HttpDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

hp::HeadLines::Options HeaderOptions(size_t max_size) {
  return hp::HeadLines::Options{.max_size = max_size, .crlf_only = true};
}

Result<Request> ToRequest(hp::RequestHead& head) {
  Request req;
  req.method = std::move(head.method);
  req.uri = std::move(head.target);
  req.version = "HTTP/" + std::to_string(head.major) + "." + std::to_string(head.minor);
  // A "*" target has no path, so req.path stays empty; any other path is cut at the first '?'
  // before decoding.
  if (req.uri != "*") {
    std::string_view path = head.url.path;
    auto decoded = PercentDecode(path.substr(0, path.find('?')));
    if (!decoded) return malformed("invalid escape in " + req.uri);
    req.path = std::move(*decoded);
  }
  for (const auto& f : head.header.Fields()) req.headers.emplace_back(f.name, f.value);
  return req;
}

}  // namespace

Result<Request> ParseRequest(std::string_view text) {
  // The limit is one byte above the text's size, so a complete head is never refused as too large;
  // a head without its closing blank line is reported as malformed.
  hp::HeadParser parser(hp::HeadParser::Kind::kRequest, HeaderOptions(text.size() + 1));
  hp::HeadParse r = parser.Feed(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (r.status == hp::HeadParse::kInvalid) return malformed(r.error.String());
  if (r.status == hp::HeadParse::kNeedMore) return malformed("no end of header");
  return ToRequest(parser.request());
}

asio::awaitable<Result<common::buf::BufferPtr>> HeaderReader::Read(common::net::Conn& conn) {
  // The server side parses the request as it arrives (a request that cannot be one fails
  // at once); the client side only looks for the end of the response header.
  hp::HeadParser parser(hp::HeadParser::Kind::kRequest, HeaderOptions(kMaxHeaderLength));
  hp::HeadLines lines(HeaderOptions(kMaxHeaderLength));
  auto buffer = common::buf::Buffer::New();
  std::string header;
  size_t consumed = 0;
  // Each read goes into the freshly cleared buffer and is appended to `header`, so `header` holds
  // everything read so far while `buffer` holds only the last read.
  for (;;) {
    buffer->Clear();
    auto r = co_await conn.Read(buffer->tail());
    if (r.err) co_return r.err;
    buffer->commit(static_cast<int32_t>(r.n));
    header.append(buffer->view());
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    // On the server side the head is parsed as it comes, and a head over kMaxHeaderLength becomes
    // ErrHeaderToLong so Close can tell it apart from other failures.
    if (expected_) {
      hp::HeadParse p = parser.Feed(bytes);
      if (p.status == hp::HeadParse::kInvalid)
        co_return p.error.Is(hp::HeadTooLarge()) ? ErrHeaderToLong() : malformed(p.error.String());
      if (p.status == hp::HeadParse::kDone) {
        consumed = p.consumed;
        break;
      }
      continue;
    }
    std::string_view line;
    hp::HeadLines::Next next;
    // Complete lines are skipped until the blank line ending the head, or until the head grows
    // past the limit.
    while ((next = lines.NextLine(header, line)) == hp::HeadLines::kLine) {
    }
    if (next == hp::HeadLines::kTooLarge) co_return ErrHeaderToLong();
    if (next == hp::HeadLines::kEnd) {
      consumed = lines.consumed();
      break;
    }
  }

  if (expected_) {
    auto req = ToRequest(parser.request());
    if (!req) co_return req.error();
    const auto& uris = expected_->uri;
    // Only the decoded path is checked, not the method, version or headers; a path outside the
    // list gives ErrHeaderMisMatch, which Close answers with 404.
    if (std::find(uris.begin(), uris.end(), req->path) == uris.end()) co_return ErrHeaderMisMatch();
  }
  // What followed the header came with the last read.
  buffer->Advance(static_cast<int32_t>(buffer->Len() - (header.size() - consumed)));
  if (buffer->IsEmpty()) co_return common::buf::BufferPtr();
  co_return std::move(buffer);
}

asio::awaitable<vexlo::Status> HeaderWriter::Write(common::net::Conn& conn) {
  auto r = co_await conn.Write(std::span(reinterpret_cast<const uint8_t*>(header_.data()), header_.size()));
  co_return r.err;
}

Conn::Conn(std::shared_ptr<common::net::Conn> inner, std::unique_ptr<HeaderReader> reader, std::unique_ptr<HeaderWriter> writer,
           std::shared_ptr<const std::string> error_text, std::shared_ptr<const std::string> mismatch_text,
           std::shared_ptr<const std::string> too_long_text)
    : ConnWrapper(std::move(inner)),
      one_time_reader_(std::move(reader)),
      one_time_writer_(std::move(writer)),
      reader_done_(!one_time_reader_),
      writer_done_(!one_time_writer_),
      error_text_(std::move(error_text)),
      mismatch_text_(std::move(mismatch_text)),
      too_long_text_(std::move(too_long_text)) {}

Conn::~Conn() = default;

asio::awaitable<common::buf::IoResult> Conn::Read(std::span<uint8_t> p) {
  // The first caller's executor is kept so that Close, which is not a coroutine, can run the late
  // error answer on it.
  if (!ex_) ex_ = co_await asio::this_coro::executor;
  // A failed head is sticky: every later Read returns the same error without touching the inner
  // connection.
  if (err_reason_) co_return common::buf::IoResult{0, err_reason_};
  if (!reader_done_) {
    auto r = co_await one_time_reader_->Read(*inner_);
    if (!r) {
      err_reason_ = r.error();
      co_return common::buf::IoResult{0, err_reason_};
    }
    reader_done_ = true;
    one_time_reader_.reset();
    read_buffer_ = std::move(*r);
  }
  // Bytes left over after the head are served before the inner connection is read again, and such
  // a read returns only what is left even when `p` has more room.
  if (read_buffer_) {
    auto n = read_buffer_->Read(p);
    if (read_buffer_->IsEmpty()) read_buffer_.reset();
    co_return common::buf::IoResult{n ? *n : 0, {}};
  }
  co_return co_await inner_->Read(p);
}

asio::awaitable<common::buf::IoResult> Conn::Write(std::span<const uint8_t> p) {
  if (!ex_) ex_ = co_await asio::this_coro::executor;
  if (!writer_done_) {
    // The writer is taken and marked done before its write, so the head is tried once; when that
    // write fails, the payload is not written and zero bytes are reported.
    auto writer = std::move(one_time_writer_);
    writer_done_ = true;
    if (auto st = co_await writer->Write(*inner_)) co_return common::buf::IoResult{0, st};
  }
  co_return co_await inner_->Write(p);
}

vexlo::Status Conn::Close() {
  if (closed_) return {};
  closed_ = true;
  // Only a server-side Conn carries error_text_, and ex_ is set only after a Read or Write ran; a
  // Conn closed before either closes directly.
  if (!writer_done_ && error_text_ && ex_) {
    // The response was never sent, so the request was bad: answer it before closing.
    auto text = error_text_;
    // ErrHeaderMisMatch gets the 404 text; ErrHeaderToLong gets too_long_text_, which the
    // Authenticator sets to the same 400 text as other failures.
    if (err_reason_.Is(ErrHeaderMisMatch()) && mismatch_text_)
      text = mismatch_text_;
    else if (err_reason_.Is(ErrHeaderToLong()) && too_long_text_)
      text = too_long_text_;
    writer_done_ = true;
    // Close reports success at once; the spawned answer holds its own references to the connection
    // and text and closes the connection after writing.
    asio::co_spawn(*ex_, AnswerAndClose(inner_, text), asio::detached);
    return {};
  }
  return inner_->Close();
}

common::net::SysConn* Conn::AsSysConn() {
  // The raw system connection is exposed only once both heads are handled and no read-ahead bytes
  // remain, since direct use would bypass them.
  if (!reader_done_ || !writer_done_ || read_buffer_) return nullptr;
  return inner_->AsSysConn();
}

Authenticator::Authenticator(Config config) : config_(std::move(config)) {
  // Built once and shared by every connection, so their Date lines carry the authenticator's
  // creation time unless a Date header is configured.
  const ResponseConfig resp = config_.response.value_or(ResponseConfig{});
  response_text_ = std::make_shared<const std::string>(
      ResponseText(resp.VersionText(), resp.StatusCode(), resp.StatusReason(), resp.header));
  error_text_ = std::make_shared<const std::string>(ErrorResponse("400", "Bad Request"));
  too_long_text_ = error_text_;
  mismatch_text_ = std::make_shared<const std::string>(ErrorResponse("404", "Not Found"));
}

Result<std::shared_ptr<Authenticator>> Authenticator::New(Config config) {
  const RequestConfig req = config.request.value_or(RequestConfig{});
  // Request head bound: method, space, longest URI, space, "HTTP/", version, CRLF, headers,
  // closing CRLF. Example: defaults with URI "/" give 3 + 1 + 1 + 1 + 5 + 3 + 2 + 0 + 2 = 18, the
  // length of "GET / HTTP/1.1" with its two CRLFs.
  size_t request_room = req.MethodText().size() + 1 + longest(req.uri) + 1 + 5 + req.VersionText().size() + 2 +
                        HeadersRoom(req.header) + 2;
  const ResponseConfig resp = config.response.value_or(ResponseConfig{});
  // The 64 bytes leave room for the Date line that ResponseText may add.
  size_t response_room = 5 + resp.VersionText().size() + 1 + resp.StatusCode().size() + 1 + resp.StatusReason().size() +
                         2 + HeadersRoom(resp.header) + 64 + 2;
  size_t room = std::max(request_room, response_room);
  // Refusing here keeps HeaderReader's kMaxHeaderLength limit from rejecting a head this
  // configuration itself produces.
  if (room > kMaxHeaderLength)
    return Error::New(kPkg, "HTTP header of up to " + std::to_string(room) + " bytes does not fit into " +
                                std::to_string(kMaxHeaderLength) + " bytes");
  return std::shared_ptr<Authenticator>(new Authenticator(std::move(config)));
}

std::string Authenticator::ClientHeaderText() const {
  const RequestConfig req = config_.request.value_or(RequestConfig{});
  // Each call picks the URI and each header value afresh, so heads may differ between connections.
  std::string out = req.MethodText() + " " + pick(req.uri) + " HTTP/" + req.VersionText() + std::string(kCRLF);
  AppendHeaders(out, req.header);
  out += kCRLF;
  return out;
}

std::shared_ptr<common::net::Conn> Authenticator::Client(std::shared_ptr<common::net::Conn> conn) {
  if (!config_.request && !config_.response) return conn;
  std::unique_ptr<HeaderReader> reader;
  if (config_.request) reader = std::make_unique<HeaderReader>();
  std::unique_ptr<HeaderWriter> writer;
  if (config_.response) writer = std::make_unique<HeaderWriter>(ClientHeaderText());
  return std::make_shared<Conn>(std::move(conn), std::move(reader), std::move(writer), nullptr, nullptr, nullptr);
}

std::shared_ptr<common::net::Conn> Authenticator::Server(std::shared_ptr<common::net::Conn> conn) {
  if (!config_.request && !config_.response) return conn;
  // The server always gets both one-time objects; with no request configured, the reader only
  // finds the end of the head and checks no path.
  return std::make_shared<Conn>(std::move(conn),
                                std::make_unique<HeaderReader>(config_.request),
                                std::make_unique<HeaderWriter>(*response_text_), error_text_, mismatch_text_,
                                too_long_text_);
}

vexlo::Status Register() {
  for (auto err : {common::serial::RegisterRecord<RequestConfig>(), common::serial::RegisterRecord<ResponseConfig>()})
    if (err) return err;
  return common::RegisterConfig<Config>([](const common::ValueContext&, Config& config) -> Result<std::shared_ptr<common::Object>> {
    // Configs are built through New, so an oversized head fails when the object is created.
    return common::AsObject(Authenticator::New(config));
  });
}

}  // namespace vexlo::transport::internet::headers::http
