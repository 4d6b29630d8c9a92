/*
 * Parses an HTTP/1.x request or response head from bytes that arrive in pieces. HeadLines splits
 * the text into lines and reports the empty line that ends the head. It keeps offsets into the
 * text, so each call must pass the same buffer from the head's start, grown, and each byte is
 * searched only once. HeadParser parses the first line as a request or status line and the rest as
 * header fields. Folded continuation lines are joined before a field is added. Once the head is
 * done or invalid, the result is final.
 */
#include "common/protocol/http/head_parser.h"

#include <charconv>
#include <cstring>

namespace vexlo::common::protocol::http {

namespace {

constexpr std::string_view kPackage = "common/protocol/http";

Error invalid(std::string text) { return Error::New(kPackage, std::move(text)); }

// Token characters: letters, digits and the listed symbols; method and field names must consist of
// these.
bool IsTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTchar(c)) return false;
  return true;
}

// Visible characters, spaces, tabs and obs-text; no other control characters.
bool IsFieldValue(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// Only the exact 8-byte form "HTTP/d.d" with major 1 passes: "HTTP/2.0" is refused, while any
// minor, such as "HTTP/1.9", is kept.
bool ParseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return major == 1;
}

Error ParseRequestLine(std::string_view line, RequestHead& out) {
  // Exactly two spaces: "GET / HTTP/1.1" splits into method, target and version, while a doubled
  // space or a space inside the target leaves a third space and fails.
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos)
    return invalid("malformed HTTP request line");
  std::string_view method = line.substr(0, s1);
  std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  if (!IsToken(method)) return invalid("malformed HTTP method");
  if (!ParseVersion(line.substr(s2 + 1), out.major, out.minor)) return invalid("malformed HTTP version");
  // Method, target and url are assigned only after all checks pass.
  auto url = ParseRequestTarget(method, target);
  if (!url) return url.error();
  out.method = std::string(method);
  out.target = std::string(target);
  out.url = std::move(*url);
  return {};
}

Error ParseStatusLine(std::string_view line, ResponseHead& out) {
  size_t s1 = line.find(' ');
  if (s1 == std::string_view::npos || !ParseVersion(line.substr(0, s1), out.major, out.minor))
    return invalid("malformed HTTP version");
  std::string_view rest = line.substr(s1 + 1);
  // The reason is optional: "HTTP/1.1 200" and "HTTP/1.1 200 OK" both parse. The code must be
  // three digits from 100.
  std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() != 3) return invalid("malformed HTTP status code");
  int status = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (ec != std::errc() || p != code.data() + code.size() || status < 100) return invalid("malformed HTTP status code");
  out.status = status;
  // substr(4) skips the three-digit code and the space after it.
  out.reason = code.size() < rest.size() ? std::string(rest.substr(4)) : std::string();
  if (!IsFieldValue(out.reason)) return invalid("malformed HTTP reason phrase");
  return {};
}

}  // namespace

// Process-wide count of head bytes examined by all parsers, updated in Feed.
std::atomic<uint64_t> HeadParser::total_{0};

const Error& HeadTooLarge() {
  // Built on first use and never destroyed; every too-large head reports this same Error.
  static const Error& e = *new Error(Error::New(kPackage, "message head too large"));
  return e;
}

// Returns a line without its LF (or CRLF), or kEnd for an empty line after the first one. It
// returns kNeedMore while no LF has been seen, and kTooLarge once max_size bytes pass without the
// head ending. scan_ keeps the search point, so a line split between feeds is not rescanned.
HeadLines::Next HeadLines::NextLine(std::string_view text, std::string_view& line) {
  const size_t max = opt_.max_size;
  if (!started_) {
    // Empty lines before a request are skipped: "\r\n\nGET ..." starts at offset 3.
    if (opt_.skip_leading_empty) {
      while (pos_ < text.size() && pos_ < max) {
        if (text[pos_] == '\n') {
          ++pos_;
        } else if (text[pos_] == '\r' && pos_ + 1 < text.size() && text[pos_ + 1] == '\n') {
          pos_ += 2;
        } else {
          break;
        }
      }
      examined_ = pos_;
      if (pos_ >= max) return kTooLarge;
      // A lone trailing CR may be the start of CRLF, so the parser waits rather than starting the
      // first line.
      if (pos_ == text.size() || (text[pos_] == '\r' && pos_ + 1 == text.size())) return kNeedMore;
    }
    started_ = true;
    scan_ = pos_;
  }
  size_t limit = std::min(text.size(), max);
  while (scan_ < limit) {
    const void* hit = std::memchr(text.data() + scan_, '\n', limit - scan_);
    if (!hit) {
      examined_ += limit - scan_;
      scan_ = limit;
      break;
    }
    size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    examined_ += nl + 1 - scan_;
    scan_ = nl + 1;
    // The check nl > pos_ makes sure the CR belongs to this line, so a bare LF right after the
    // previous line is not read as CRLF.
    bool cr = nl > pos_ && text[nl - 1] == '\r';
    // In crlf_only mode a bare LF stays inside the line, and the scan goes on to the next LF.
    if (opt_.crlf_only && !cr) continue;
    line = text.substr(pos_, nl - pos_ - (cr ? 1 : 0));
    pos_ = nl + 1;
    bool first = std::exchange(first_, false);
    // An empty first line comes back as kLine, so it fails in the request or status parser instead
    // of ending the head.
    return line.empty() && !first ? kEnd : kLine;
  }
  // Reaching max_size with no line end means too large; otherwise more bytes are needed.
  return text.size() >= max ? kTooLarge : kNeedMore;
}

HeadParser::HeadParser(Kind kind, HeadLines::Options o) : kind_(kind) {
  // Only requests skip leading empty lines; this overrides whatever the caller set.
  o.skip_leading_empty = kind == Kind::kRequest;
  lines_ = HeadLines(o);
}

// A field is added only when the next field line or the end arrives, because folded lines may
// still extend its value.
Error HeadParser::FlushField() {
  if (!have_field_) return {};
  have_field_ = false;
  std::string_view v = TrimOWS(value_);
  if (!IsFieldValue(v)) return invalid("malformed value of header field " + name_);
  (kind_ == Kind::kRequest ? request_.header : response_.header).Add(name_, v);
  return {};
}

Error HeadParser::OnLine(std::string_view line) {
  // Counts line bytes only, not their CR or LF.
  parsed_ += line.size();
  if (std::exchange(first_, false))
    return kind_ == Kind::kRequest ? ParseRequestLine(line, request_) : ParseStatusLine(line, response_);
  // front() is safe here because HeadLines reports every empty line after the first as kEnd.
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field.
    if (!have_field_) return invalid("malformed header continuation");
    // "X: a" followed by " b" gives the value "a b" once FlushField trims it.
    value_ += ' ';
    value_ += TrimOWS(line);
    return {};
  }
  if (Error err = FlushField()) return err;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return invalid("malformed header line: no colon");
  std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return invalid("malformed header field name");
  name_.assign(name);
  value_.assign(line.substr(colon + 1));
  have_field_ = true;
  return {};
}

// Lines are processed until more data is needed or the head is done or invalid, and the bytes
// examined in this call are added to total_. consumed marks the offset just past the ending empty
// line.
HeadParse HeadParser::Feed(std::span<const uint8_t> data) {
  if (result_.status != HeadParse::kNeedMore) return result_;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  size_t before = examined();
  while (result_.status == HeadParse::kNeedMore) {
    std::string_view line;
    HeadLines::Next next = lines_.NextLine(text, line);
    if (next == HeadLines::kNeedMore) break;
    if (next == HeadLines::kTooLarge) {
      result_.status = HeadParse::kInvalid;
      result_.error = HeadTooLarge();
    } else if (Error err = next == HeadLines::kEnd ? FlushField() : OnLine(line)) {
      result_.status = HeadParse::kInvalid;
      result_.error = std::move(err);
    } else if (next == HeadLines::kEnd) {
      result_.status = HeadParse::kDone;
      result_.consumed = lines_.consumed();
    }
  }
  total_.fetch_add(examined() - before, std::memory_order_relaxed);
  return result_;
}

}  // namespace vexlo::common::protocol::http
