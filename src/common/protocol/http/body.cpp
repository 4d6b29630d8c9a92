/*
 * Decides where an HTTP/1.1 body ends from its head and finds that end in the following bytes
 * without changing them. RequestFraming and ResponseFraming both go through FramingOf, which looks
 * at Transfer-Encoding before Content-Length. RestoreFraming writes the chosen framing back into a
 * header after hop-by-hop fields were removed. BodyCutter is fed successive slices of the stream.
 * For chunked bodies it keeps its state across calls (size line, data, data end, trailers), so a
 * chunk header may be split between feeds.
 */
#include "common/protocol/http/body.h"

#include <algorithm>

namespace vexlo::common::protocol::http {

namespace {

constexpr std::string_view kPackage = "common/protocol/http";
// Longest chunk-size or trailer line, without its LF, before Feed fails.
constexpr size_t kMaxLine = 4096;
// Cap on the total bytes of all trailer lines of one body.
constexpr size_t kMaxTrailers = 64 * 1024;

Error invalid(std::string text) { return Error::New(kPackage, std::move(text)); }

// The last coding of a Transfer-Encoding list, lower-cased and trimmed.
std::string LastCoding(const std::vector<std::string_view>& values) {
  // Items are read across all header lines in order, so {"gzip", "Chunked"} yields "chunked";
  // empty items such as those in "gzip, ," are skipped, and no items gives an empty string.
  std::string last;
  for (std::string_view v : values) {
    while (true) {
      size_t comma = v.find(',');
      std::string_view item = TrimOWS(v.substr(0, comma));
      if (!item.empty()) last = ToLowerASCII(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return last;
}

// Each value is trimmed and the values are joined with ", ", giving the single header value that
// RestoreFraming later writes back.
std::string joined(const std::vector<std::string_view>& values) {
  std::string out;
  for (std::string_view v : values) {
    if (!out.empty()) out += ", ";
    out += TrimOWS(v);
  }
  return out;
}

// Each comma-separated item must be 1 to 18 digits, so x cannot overflow uint64, and all items
// must agree: "5, 5" gives 5, "5, 6" fails. Callers pass a non-empty list, so n is set when it is
// returned.
Result<uint64_t> ContentLength(const std::vector<std::string_view>& values) {
  std::optional<uint64_t> n;
  for (std::string_view raw : values) {
    // A list form "5, 5" counts as repeated values.
    while (true) {
      size_t comma = raw.find(',');
      std::string_view v = TrimOWS(raw.substr(0, comma));
      if (v.empty() || v.size() > 18) return invalid("bad Content-Length");
      uint64_t x = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return invalid("bad Content-Length");
        x = x * 10 + static_cast<uint64_t>(c - '0');
      }
      if (n && *n != x) return invalid("conflicting Content-Length values");
      n = x;
      if (comma == std::string_view::npos) break;
      raw.remove_prefix(comma + 1);
    }
  }
  return *n;
}

}  // namespace

namespace {

// Framing from Transfer-Encoding (`te`, when present) or Content-Length; `otherwise` when the
// message has neither.
Result<BodyFraming> FramingOf(const Header& h, BodyFraming::Kind otherwise, bool strict_te) {
  auto te = h.Values("Transfer-Encoding");
  auto cl = h.Values("Content-Length");
  BodyFraming f;
  if (!te.empty()) {
    // Only the last coding decides: "chunked, gzip" is not chunked.
    bool chunked = LastCoding(te) == "chunked";
    // Requests are strict; a response with a non-chunked coding is instead read until the
    // connection closes.
    if (strict_te) {
      if (!cl.empty()) return invalid("request with both Transfer-Encoding and Content-Length");
      if (!chunked) return invalid("unsupported transfer encoding: " + joined(te));
    }
    f.kind = chunked ? BodyFraming::kChunked : BodyFraming::kUntilClose;
    f.coding = joined(te);
    return f;
  }
  if (cl.empty()) {
    f.kind = otherwise;
    return f;
  }
  auto n = ContentLength(cl);
  if (!n) return n.error();
  // A Content-Length of 0 means no body, so the cutter starts out done.
  f.kind = *n ? BodyFraming::kLength : BodyFraming::kNone;
  f.length = *n;
  return f;
}

}  // namespace

Result<BodyFraming> RequestFraming(const RequestHead& req) { return FramingOf(req.header, BodyFraming::kNone, true); }

Result<BodyFraming> ResponseFraming(const ResponseHead& resp, std::string_view request_method) {
  // HEAD responses and 1xx, 204 and 304 carry no body whatever their headers say; a status below
  // 200 covers every 1xx.
  if (EqualFold(request_method, "HEAD") || resp.status < 200 || resp.status == 204 || resp.status == 304)
    return BodyFraming{};
  return FramingOf(resp.header, BodyFraming::kUntilClose, false);
}

// A recorded Transfer-Encoding, chunked or not, is put back and any Content-Length dropped;
// otherwise only a positive length is written, and kNone or kUntilClose leave the header as it is.
void RestoreFraming(Header& h, const BodyFraming& f) {
  if (!f.coding.empty()) {
    h.Del("Content-Length");
    h.Set("Transfer-Encoding", f.coding);
  } else if (f.kind == BodyFraming::kLength) {
    h.Set("Content-Length", std::to_string(f.length));
  }
}

BodyCutter::BodyCutter(const BodyFraming& f) : kind_(f.kind), remaining_(f.length) {
  // Empty bodies are done before any byte is fed, so Feed returns 0 at once.
  done_ = kind_ == BodyFraming::kNone || (kind_ == BodyFraming::kLength && remaining_ == 0);
}

// Called at each LF in the size or trailer state. In trailers, only an empty line ends the body. A
// size line is hex digits with an optional ';' extension, so "1a;x=y" gives 26 bytes; "0" switches
// to trailers.
Error BodyCutter::LineDone() {
  std::string_view line(line_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (state_ == State::kTrailerLine) {
    if (line.empty()) done_ = true;
    line_.clear();
    return {};
  }
  // Chunk size in hex, then optional extensions after ';'.
  size_t i = 0;
  uint64_t n = 0;
  while (i < line.size()) {
    char c = line[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) break;
    // Rejects a digit once n reaches 2^56, so n*16 stays far below 2^64; sizes beyond 15
    // significant hex digits fail.
    if (n >> 56) return invalid("chunk size too large");
    n = n * 16 + static_cast<uint64_t>(d);
    ++i;
  }
  if (i == 0) return invalid("malformed chunk size");
  std::string_view ext = TrimOWS(line.substr(i));
  if (!ext.empty() && ext.front() != ';') return invalid("malformed chunk size");
  line_.clear();
  if (n == 0) {
    state_ = State::kTrailerLine;
  } else {
    remaining_ = n;
    state_ = State::kData;
  }
  return {};
}

// Bytes past the returned count belong to whatever follows the body. For chunked data the loop
// takes one state step at a time until the input runs out or the trailers end.
Result<size_t> BodyCutter::Feed(std::span<const uint8_t> in) {
  if (done_) return size_t{0};
  switch (kind_) {
    case BodyFraming::kNone:
      return size_t{0};
    case BodyFraming::kUntilClose:
      return in.size();
    case BodyFraming::kLength: {
      // Takes min(remaining, input): with 10 remaining and 4 bytes in, it returns 4 and leaves 6.
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
      remaining_ -= n;
      done_ = remaining_ == 0;
      return n;
    }
    case BodyFraming::kChunked:
      break;
  }
  size_t pos = 0;
  while (pos < in.size() && !done_) {
    switch (state_) {
      case State::kData: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - pos));
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        // CRLF (or a bare LF) after the chunk's data.
        char c = static_cast<char>(in[pos++]);
        // cr_ remembers one CR, so CR CR, or CR followed by anything but LF, is rejected.
        if (c == '\n') {
          state_ = State::kSizeLine;
          cr_ = false;
        } else if (c == '\r' && !cr_) {
          cr_ = true;
        } else {
          return invalid("malformed chunk end");
        }
        break;
      }
      case State::kSizeLine:
      case State::kTrailerLine: {
        char c = static_cast<char>(in[pos++]);
        if (c == '\n') {
          if (Error err = LineDone()) return err;
          break;
        }
        line_ += c;
        if (line_.size() > kMaxLine) return invalid("chunk line too long");
        // Trailer bytes are counted across all trailer lines, excluding LFs; size-line bytes do
        // not count.
        if (state_ == State::kTrailerLine && ++trailer_bytes_ > kMaxTrailers) return invalid("trailers too large");
        break;
      }
    }
  }
  // Less than in.size() only when done_ was set partway through the input.
  return pos;
}

}  // namespace vexlo::common::protocol::http
