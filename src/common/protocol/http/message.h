#pragma once
// HTTP/1.1 message heads as a proxy reads and writes them: the request line or status line
// and the header fields. Parsing works on bytes in memory and never reads past the head, so
// the caller keeps whatever follows it (a body, the next request, tunnelled bytes).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/protocol/http/header.h"
#include "common/result.h"

namespace vexlo::common::protocol::http {

// Longest head accepted (request or status line plus header fields).
inline constexpr size_t kMaxHeadSize = 64 * 1024;

// A request-target taken apart. For the absolute form ("http://user@host:8080/a?b")
// every part is set; the authority form of CONNECT ("host:443") sets only `host`; the
// origin form ("/a?b") only `path`.
struct URL {
  std::string scheme;    // as written ("http", "HTTPS" ...)
  std::string userinfo;  // the part before "@" in the authority, without the "@"
  std::string host;      // host and optional port, as written
  std::string path;      // path and query ("/a?b=1"); the fragment is dropped

  // The target in origin form: the path, or "/" when there is none.
  std::string RequestURI() const;
  // The target as text without user information (safe to log).
  std::string Redacted() const;
};

// Splits a request-target. CONNECT takes the authority form; "*" and targets starting with
// "/" are the origin form; anything else must be "scheme://authority[path]".
Result<URL> ParseRequestTarget(std::string_view method, std::string_view target);

struct RequestHead {
  std::string method;
  std::string target;  // as written
  URL url;
  int major = 1;
  int minor = 1;
  Header header;
};

struct ResponseHead {
  int major = 1;
  int minor = 1;
  int status = 0;
  std::string reason;
  Header header;
};

struct HeadParse {
  enum Status { kDone, kNeedMore, kInvalid } status = kNeedMore;
  size_t consumed = 0;  // head length (kDone)
  Error error;          // why (kInvalid)
};

// Reads a request head from the start of `data` (empty lines before the request line are
// skipped). Lines end in LF with an optional CR before it; a folded header line is joined to
// the previous one with a space. kNeedMore until the empty line ending the head arrives;
// kInvalid for malformed heads and heads longer than kMaxHeadSize.
HeadParse ParseRequestHead(std::span<const uint8_t> data, RequestHead& out);
HeadParse ParseResponseHead(std::span<const uint8_t> data, ResponseHead& out);

// "METHOD target HTTP/1.1\r\n" + "Host: host\r\n" when `host` is not empty + every field
// except Host + "\r\n".
std::string WriteRequestHead(std::string_view method, std::string_view target, std::string_view host,
                             const Header& header);
// "HTTP/major.minor status reason\r\n" + fields + "\r\n".
std::string WriteResponseHead(const ResponseHead& head);

}  // namespace vexlo::common::protocol::http
