#include "common/protocol/http/head_parser.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include "common/buf/io_errors.h"
#include "common/protocol/http/message_reader.h"
#include "support/hex_fixture.h"

namespace vexlo::common::protocol::http {
namespace {

// Hands out its text one byte per read, as a peer trickling one byte per segment would.
class OneByteReader : public buf::Reader {
 public:
  explicit OneByteReader(std::string text) : text_(std::move(text)) {}
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    buf::ReadResult r;
    if (pos_ == text_.size()) {
      r.err = buf::eof();
      co_return r;
    }
    buf::MergeBytes(r.mb, std::span(reinterpret_cast<const uint8_t*>(text_.data()) + pos_++, 1));
    co_return r;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// A head just under the size limit: many header lines, one folded.
std::string BigHead() {
  std::string h = "GET http://example.com/p HTTP/1.1\r\nHost: example.com\r\nX-Folded: a\r\n\tb\n";
  for (int i = 0; h.size() < kMaxHeadSize - 200; ++i) h += "X-Fill-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  return h + "\r\n";
}

TEST(HTTPHeadParser, OneByteAtATimeExaminesEachByteAFewTimes) {
  const std::string head = BigHead();
  ASSERT_LT(head.size(), kMaxHeadSize);
  asio::io_context io;
  uint64_t before = HeadParser::TotalExamined();
  auto reader = std::make_shared<MessageReader>(std::make_shared<OneByteReader>(head + "BODY"));
  Result<RequestHead> req = Error::New("test", "not run");
  asio::co_spawn(io, [](std::shared_ptr<MessageReader> r, Result<RequestHead>* out) -> asio::awaitable<void> {
    *out = co_await r->ReadRequestHead();
  }(reader, &req), asio::detached);
  io.run();
  uint64_t examined = HeadParser::TotalExamined() - before;
  ASSERT_TRUE(req.ok()) << req.error().String();
  EXPECT_EQ(req->header.Get("X-Folded").value_or(""), "a b");
  EXPECT_EQ(req->url.host, "example.com");
  EXPECT_FALSE(reader->HasHeld());  // the head ended with the last byte read
  // Re-parsing the whole head per read would examine about size^2/2 bytes (2e9 here).
  EXPECT_LE(examined, 3 * head.size()) << examined;
  EXPECT_GE(examined, head.size());
}

TEST(HTTPHeadParser, EverySplitGivesTheSameResult) {
  struct Case {
    std::string text;
    HeadParse::Status status;
  } cases[] = {
      {"\r\n\nPOST http://a/ HTTP/1.1\nA: 1\r\n  2\r\nB:3\n\r\nrest", HeadParse::kDone},
      {"GET / HTTP/1.1\r\nbad line\r\n\r\n", HeadParse::kInvalid},
      {"GET / HTTP/1.1\r\nHost: a\r\n", HeadParse::kNeedMore},
      {"GET / HTTP/2.0\r\n", HeadParse::kInvalid},
      {std::string(kMaxHeadSize, '\n'), HeadParse::kInvalid},
  };
  for (const auto& c : cases) {
    auto bytes = vexlo::testing::ToBytes(c.text);
    RequestHead whole;
    HeadParse want = ParseRequestHead(bytes, whole);
    ASSERT_EQ(want.status, c.status) << c.text;
    for (size_t step : {1, 2, 7}) {
      HeadParser p(HeadParser::Kind::kRequest);
      HeadParse got;
      for (size_t n = step;; n = std::min(n + step, bytes.size())) {
        got = p.Feed(std::span(bytes).first(n));
        if (got.status != HeadParse::kNeedMore || n == bytes.size()) break;
      }
      EXPECT_EQ(got.status, want.status) << c.text << " step " << step;
      EXPECT_EQ(got.consumed, want.consumed) << c.text;
      EXPECT_EQ(got.error.String(), want.error.String()) << c.text;
      EXPECT_EQ(p.request().header.Fields().size(), whole.header.Fields().size()) << c.text;
    }
  }
}

TEST(HTTPHeadLines, CrlfOnlyTreatsALoneLineFeedAsData) {
  std::string text = "a\nb\r\n\r\nz";
  HeadLines lines(HeadLines::Options{.max_size = 64, .crlf_only = true});
  std::string_view line;
  ASSERT_EQ(lines.NextLine(text, line), HeadLines::kLine);
  EXPECT_EQ(line, "a\nb");
  ASSERT_EQ(lines.NextLine(text, line), HeadLines::kEnd);
  EXPECT_EQ(lines.consumed(), text.size() - 1);
}

}  // namespace
}  // namespace vexlo::common::protocol::http
