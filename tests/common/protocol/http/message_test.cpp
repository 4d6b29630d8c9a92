#include "common/protocol/http/message.h"

#include <gtest/gtest.h>

#include "common/protocol/http/body.h"
#include "support/hex_fixture.h"

namespace vexlo::common::protocol::http {
namespace {

using vexlo::testing::ToBytes;

HeadParse ParseRequest(std::string_view text, RequestHead& out) {
  auto b = ToBytes(text);
  return ParseRequestHead(b, out);
}

TEST(HTTPMessage, RequestForms) {
  struct Case {
    const char* text;
    const char* method;
    const char* scheme;
    const char* userinfo;
    const char* host;
    const char* uri;
  } cases[] = {
      {"GET http://example.com/a?b=1 HTTP/1.1\r\nHost: other\r\n\r\n", "GET", "http", "", "example.com", "/a?b=1"},
      {"GET HTTPS://u:p@example.com:8443?x HTTP/1.1\r\n\r\n", "GET", "HTTPS", "u:p", "example.com:8443", "/?x"},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "CONNECT", "", "", "example.com:443", "/"},
      {"\r\nGET /x#frag HTTP/1.0\n\n", "GET", "", "", "", "/x"},
      {"GET http://[::1]:80 HTTP/1.1\r\n\r\n", "GET", "http", "", "[::1]:80", "/"},
  };
  for (const auto& c : cases) {
    RequestHead h;
    auto r = ParseRequest(c.text, h);
    ASSERT_EQ(r.status, HeadParse::kDone) << c.text << " " << r.error.String();
    EXPECT_EQ(r.consumed, std::string_view(c.text).size()) << c.text;
    EXPECT_EQ(h.method, c.method);
    EXPECT_EQ(h.url.scheme, c.scheme);
    EXPECT_EQ(h.url.userinfo, c.userinfo);
    EXPECT_EQ(h.url.host, c.host);
    EXPECT_EQ(h.url.RequestURI(), c.uri) << c.text;
  }
}

TEST(HTTPMessage, RedactedURLHasNoCredentials) {
  auto u = ParseRequestTarget("GET", "http://alice:secret@example.com/p?q");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "http://example.com/p?q");
}

TEST(HTTPMessage, HeadStopsAtEmptyLineAndKeepsFollowingBytes) {
  std::string text = "POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nX: a\r\n  b\r\n\r\nabcGET";
  RequestHead h;
  auto r = ParseRequest(text, h);
  ASSERT_EQ(r.status, HeadParse::kDone);
  EXPECT_EQ(text.substr(r.consumed), "abcGET");
  EXPECT_EQ(h.header.Get("x").value_or(""), "a b");  // folded line joined
  EXPECT_EQ(h.header.Get("content-length").value_or(""), "3");
}

TEST(HTTPMessage, IncompleteAndInvalidHeads) {
  struct Case {
    std::string text;
    HeadParse::Status want;
  } cases[] = {
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n", HeadParse::kNeedMore},
      {"GET http://a/ HTT", HeadParse::kNeedMore},
      {"", HeadParse::kNeedMore},
      {"GET http://a/ HTTP/2.0\r\n\r\n", HeadParse::kInvalid},
      {"GET  http://a/ HTTP/1.1\r\n\r\n", HeadParse::kInvalid},
      {"GET http://a/ HTTP/1.1\r\nBad Name: x\r\n\r\n", HeadParse::kInvalid},
      {"GET http://a/ HTTP/1.1\r\nName : x\r\n\r\n", HeadParse::kInvalid},
      {"GET http://a/ HTTP/1.1\r\nNoColon\r\n\r\n", HeadParse::kInvalid},
      {"GET http://a/ HTTP/1.1\r\nX: a\x01z\r\n\r\n", HeadParse::kInvalid},
      {"GET a/b HTTP/1.1\r\n\r\n", HeadParse::kInvalid},
      {"G\x01T http://a/ HTTP/1.1\r\n\r\n", HeadParse::kInvalid},
      {"GET http://a/ HTTP/1.1\r\n" + std::string(kMaxHeadSize, 'x'), HeadParse::kInvalid},
  };
  for (const auto& c : cases) {
    RequestHead h;
    EXPECT_EQ(ParseRequest(c.text, h).status, c.want) << c.text.substr(0, 60);
  }
}

TEST(HTTPMessage, ResponseHeadAndWriteBack) {
  std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\nhello";
  auto b = ToBytes(text);
  ResponseHead h;
  auto r = ParseResponseHead(b, h);
  ASSERT_EQ(r.status, HeadParse::kDone);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.reason, "OK");
  EXPECT_EQ(h.header.Values("set-cookie").size(), 2u);
  EXPECT_EQ(WriteResponseHead(h), text.substr(0, r.consumed));

  ResponseHead empty_reason;
  auto b2 = ToBytes("HTTP/1.0 204\r\n\r\n");
  ASSERT_EQ(ParseResponseHead(b2, empty_reason).status, HeadParse::kDone);
  EXPECT_EQ(empty_reason.status, 204);
  for (std::string_view bad : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n", "ICY 200 OK\r\n\r\n"}) {
    ResponseHead x;
    auto bb = ToBytes(bad);
    EXPECT_EQ(ParseResponseHead(bb, x).status, HeadParse::kInvalid) << bad;
  }
}

TEST(HTTPMessage, HopByHopRemoval) {
  Header h;
  h.Add("Connection", "keep-alive, X-Private");
  h.Add("Connection", " Foo ");
  h.Add("X-Private", "1");
  h.Add("foo", "2");
  h.Add("Proxy-Connection", "keep-alive");
  h.Add("Proxy-Authorization", "Basic abc");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("TE", "trailers");
  h.Add("Upgrade", "websocket");
  h.Add("Accept", "*/*");
  RemoveHopByHopHeaders(h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Fields()[0].name, "Accept");
}

TEST(HTTPMessage, WriteRequestInOriginForm) {
  Header h;
  h.Add("Host", "ignored");
  h.Add("Accept", "*/*");
  EXPECT_EQ(WriteRequestHead("GET", "/a?b=1", "example.com", h),
            "GET /a?b=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\n\r\n");
}

// ---- body framing ----

RequestHead RequestWith(std::initializer_list<std::pair<const char*, const char*>> fields) {
  RequestHead r;
  r.method = "POST";
  for (auto& [k, v] : fields) r.header.Add(k, v);
  return r;
}

TEST(HTTPBody, RequestFraming) {
  EXPECT_EQ(RequestFraming(RequestWith({}))->kind, BodyFraming::kNone);
  auto cl = RequestFraming(RequestWith({{"Content-Length", "10"}, {"content-length", "10"}}));
  ASSERT_TRUE(cl.ok());
  EXPECT_EQ(cl->kind, BodyFraming::kLength);
  EXPECT_EQ(cl->length, 10u);
  EXPECT_EQ(RequestFraming(RequestWith({{"Transfer-Encoding", "gzip, Chunked"}}))->kind, BodyFraming::kChunked);
  // Refused: both framings, a coding list not ending in chunked, disagreeing or bad lengths.
  EXPECT_FALSE(RequestFraming(RequestWith({{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}})).ok());
  EXPECT_FALSE(RequestFraming(RequestWith({{"Transfer-Encoding", "chunked, gzip"}})).ok());
  EXPECT_FALSE(RequestFraming(RequestWith({{"Content-Length", "3"}, {"Content-Length", "4"}})).ok());
  EXPECT_FALSE(RequestFraming(RequestWith({{"Content-Length", "-1"}})).ok());
  EXPECT_FALSE(RequestFraming(RequestWith({{"Content-Length", "1e3"}})).ok());
}

TEST(HTTPBody, ResponseFraming) {
  ResponseHead r;
  r.status = 200;
  EXPECT_EQ(ResponseFraming(r, "GET")->kind, BodyFraming::kUntilClose);
  r.header.Add("Content-Length", "5");
  EXPECT_EQ(ResponseFraming(r, "GET")->kind, BodyFraming::kLength);
  EXPECT_EQ(ResponseFraming(r, "HEAD")->kind, BodyFraming::kNone);
  r.header.Add("Transfer-Encoding", "chunked");
  EXPECT_EQ(ResponseFraming(r, "GET")->kind, BodyFraming::kChunked);
  r.status = 304;
  EXPECT_EQ(ResponseFraming(r, "GET")->kind, BodyFraming::kNone);
}

TEST(HTTPBody, RestoreFramingAfterHopByHopRemoval) {
  auto req = RequestWith({{"Transfer-Encoding", "chunked"}, {"Connection", "close"}});
  auto f = RequestFraming(req);
  ASSERT_TRUE(f.ok());
  RemoveHopByHopHeaders(req.header);
  EXPECT_FALSE(req.header.Has("Transfer-Encoding"));
  RestoreFraming(req.header, *f);
  EXPECT_EQ(req.header.Get("Transfer-Encoding").value_or(""), "chunked");
}

// Feeds `text` to a chunked cutter in pieces of `step` bytes; returns how many bytes belong to
// the body (or -1 on error).
long CutChunked(std::string_view text, size_t step) {
  BodyFraming f;
  f.kind = BodyFraming::kChunked;
  BodyCutter c(f);
  auto bytes = ToBytes(text);
  size_t pos = 0;
  while (pos < bytes.size() && !c.Done()) {
    size_t n = std::min(step, bytes.size() - pos);
    auto r = c.Feed(std::span<const uint8_t>(bytes).subspan(pos, n));
    if (!r.ok()) return -1;
    pos += *r;
    if (*r < n) break;
  }
  return c.Done() ? static_cast<long>(pos) : -2;
}

TEST(HTTPBody, ChunkedCutterFindsTheEndAtEverySplit) {
  const std::string body = "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string next = "HTTP/1.1 200 OK\r\n";
  for (size_t step : {1, 2, 3, 7, 64}) EXPECT_EQ(CutChunked(body + next, step), static_cast<long>(body.size())) << step;
  EXPECT_EQ(CutChunked("3\nabc\n0\n\n", 1), 9);  // bare line feeds
  EXPECT_EQ(CutChunked("5\r\nhel", 2), -2);        // incomplete
  for (std::string_view bad : {"zz\r\n", "5\r\nhelloXX", "\r\n", "5 x\r\n"}) EXPECT_EQ(CutChunked(bad, 1), -1) << bad;
  EXPECT_EQ(CutChunked(std::string(5000, '1'), 64), -1);  // endless size line
}

TEST(HTTPBody, LengthCutter) {
  BodyFraming f;
  f.kind = BodyFraming::kLength;
  f.length = 10;
  BodyCutter c(f);
  auto b = ToBytes("0123456");
  EXPECT_EQ(*c.Feed(b), 7u);
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.CompleteAtEOF());
  EXPECT_EQ(*c.Feed(b), 3u);
  EXPECT_TRUE(c.Done());
}

}  // namespace
}  // namespace vexlo::common::protocol::http
