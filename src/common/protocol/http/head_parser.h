#pragma once
// The one HTTP/1 head parser. It is fed the bytes of a head as they arrive (each call sees
// everything received so far) and examines only the bytes it has not seen before, so a head
// trickled in one byte per read costs time linear in its size. Complete lines are parsed as
// they arrive: a malformed request line fails at once, without waiting for the head's end.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/protocol/http/message.h"

namespace vexlo::common::protocol::http {

// "message head too large": no head end within the size limit. Compare with Error::Is.
const Error& HeadTooLarge();

// Splits a head into lines incrementally. Lines end in LF with an optional CR before it, or
// (crlf_only) in CRLF alone, where a lone LF is an ordinary byte of the line.
class HeadLines {
 public:
  enum Next { kLine, kEnd, kNeedMore, kTooLarge };
  struct Options {
    size_t max_size = kMaxHeadSize;  // no line may end at or past this offset
    bool crlf_only = false;
    bool skip_leading_empty = false;  // empty lines before the first line are not lines
  };
  HeadLines() = default;
  explicit HeadLines(Options o) : opt_(o) {}

  // The next complete line of `data` (which extends the data of earlier calls), without its
  // line end. kEnd for the empty line after the first line.
  Next NextLine(std::string_view data, std::string_view& line);
  // Bytes up to and including the last line returned.
  size_t consumed() const { return pos_; }
  // Bytes looked at so far.
  size_t examined() const { return examined_; }

 private:
  Options opt_;
  size_t pos_ = 0;   // start of the line being collected
  size_t scan_ = 0;  // where the search for its end resumes
  size_t examined_ = 0;
  bool started_ = false;
  bool first_ = true;
};

// A request or response head parsed incrementally.
class HeadParser {
 public:
  enum class Kind { kRequest, kResponse };
  explicit HeadParser(Kind kind, HeadLines::Options o = {});

  // `data` extends the data of earlier calls. kDone once the empty line ending the head has
  // arrived (`consumed` covers it); kInvalid for malformed or oversized heads. After kDone
  // or kInvalid the same result is returned again.
  HeadParse Feed(std::span<const uint8_t> data);

  RequestHead& request() { return request_; }
  ResponseHead& response() { return response_; }
  size_t examined() const { return lines_.examined() + parsed_; }

  // Bytes examined by every head parser of the process (instrumentation).
  static uint64_t TotalExamined() { return total_.load(std::memory_order_relaxed); }

 private:
  Error OnLine(std::string_view line);
  Error FlushField();

  Kind kind_;
  HeadLines lines_;
  bool first_ = true;
  HeadParse result_;
  RequestHead request_;
  ResponseHead response_;
  std::string name_, value_;
  bool have_field_ = false;
  size_t parsed_ = 0;
  static std::atomic<uint64_t> total_;
};

}  // namespace vexlo::common::protocol::http
