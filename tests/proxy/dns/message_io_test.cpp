// The DNS outbound's message handling: stream and datagram framing, query classification and
// the replies it builds, with a fixed-seed fuzz run over all three.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <deque>
#include <random>

#include "common/buf/io_errors.h"
#include "common/protocol/dns/message.h"
#include "proxy/dns/handler.h"
#include "proxy/dns/message_io.h"
#include "support/mem_io.h"

namespace vexlo::proxy::dns {
namespace {

namespace wire = common::protocol::dns;
using test::Bytes;

// Runs one awaitable to completion on a private io_context and hands back its value; with
// use_future, f.get() rethrows any exception the coroutine threw, so the test fails instead of
// hanging.
template <class T>
T Await(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// Bytes that step by 7 from seed and wrap mod 256; for example, n=3 and seed=12 give 12, 19, 26.
// Seeding with the size gives each test message different content.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Cuts `all` into pieces of random sizes.
std::deque<Bytes> Cut(const Bytes& all, std::mt19937& rng, size_t max_piece) {
  std::deque<Bytes> out;
  for (size_t at = 0; at < all.size();) {
    // Each piece holds 1 to max_piece bytes, clamped to what is left, so max_piece 1 yields single
    // bytes. An empty input yields no pieces.
    size_t n = std::min(all.size() - at, 1 + rng() % max_piece);
    out.emplace_back(all.begin() + at, all.begin() + at + n);
    at += n;
  }
  return out;
}

// Reads until the reader returns an error and stores that error in `end`. Each message is copied
// out of its buffer so the result outlives it.
asio::awaitable<std::vector<Bytes>> ReadAll(MessageReader& r, Error& end) {
  std::vector<Bytes> out;
  while (true) {
    auto m = co_await r.ReadMessage();
    if (!m) {
      end = m.error();
      co_return out;
    }
    out.emplace_back((*m)->Bytes().begin(), (*m)->Bytes().end());
  }
}

TEST(DnsMessageIO, StreamFramingRoundTripsUpTo65535Bytes) {
  std::mt19937 rng(15);
  // The sizes sit on both sides of 8192 and reach 65535, the most a 16-bit length prefix can
  // state.
  const size_t sizes[] = {1, 12, 8190, 8191, 8192, 9000, 65535};
  test::CaptureWriter cw;
  // The no-op deleter only borrows the stack CaptureWriter, so cw must outlive w.
  auto sink = std::shared_ptr<common::buf::Writer>(&cw, [](auto*) {});
  StreamWriter w(sink);
  std::vector<Bytes> sent;
  for (size_t n : sizes) {
    sent.push_back(Pattern(n, static_cast<uint8_t>(n)));
    ASSERT_FALSE(Await(w.WriteMessage(CopyToBuffer(sent.back()))));
  }
  EXPECT_FALSE(Await(w.WriteMessage(common::buf::Buffer::New())));  // an empty message writes nothing
  ASSERT_EQ(cw.calls.size(), std::size(sizes));  // one write per message: never interleaved
  // Byte by byte over the small messages (every split of a length prefix), then pieces of
  // random sizes over all of them.
  const size_t small = 2 + 1 + 2 + 12;
  Bytes all = cw.all();
  struct Run {
    size_t bytes, max_piece, messages;
  };
  for (const auto& run : {Run{small, 1, 2}, Run{all.size(), 64, sent.size()}, Run{all.size(), 997, sent.size()},
                          Run{all.size(), 100000, sent.size()}}) {
    // Each run reads a prefix of the captured stream through a fresh reader. The shared rng means
    // each run cuts its pieces differently.
    StreamReader r(std::make_shared<test::ScriptReader>(Cut(Bytes(all.begin(), all.begin() + run.bytes), rng, run.max_piece)));
    Error end;
    auto got = Await(ReadAll(r, end));
    // A stream that stops on a frame boundary ends with plain EOF, not an unexpected end.
    EXPECT_TRUE(common::buf::IsEof(end)) << end.String();
    EXPECT_EQ(got, std::vector<Bytes>(sent.begin(), sent.begin() + run.messages)) << "pieces of up to " << run.max_piece;
  }
}

TEST(DnsMessageIO, StreamCutInsideAMessageIsUnexpectedEnd) {
  // {0x00} stops inside the length prefix. {0x00, 0x05, 1, 2, 3} announces 5 bytes but carries 3.
  // Neither gives a message.
  for (const Bytes& stream : {Bytes{0x00}, Bytes{0x00, 0x05, 1, 2, 3}}) {
    StreamReader r(std::make_shared<test::ScriptReader>(std::deque<Bytes>{stream}));
    Error end;
    auto got = Await(ReadAll(r, end));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(end.Is(common::buf::UnexpectedEof())) << end.String();
  }
}

TEST(DnsMessageIO, DatagramFramingHandsOutOneBufferPerMessage) {
  // Each datagram is one whole message with no length prefix, so {1,2} and {3} come back as two
  // messages.
  DatagramReader r(std::make_shared<test::ScriptReader>(std::deque<Bytes>{Bytes{1, 2}, Bytes{3}}));
  Error end;
  auto got = Await(ReadAll(r, end));
  EXPECT_EQ(got, (std::vector<Bytes>{{1, 2}, {3}}));
  EXPECT_TRUE(common::buf::IsEof(end));
}

// Builds a query with one IN question and RD set. A pack failure is flagged by EXPECT_FALSE, but
// the bytes are still returned.
Bytes MakeQuery(const std::string& name, uint16_t type, uint16_t id) {
  wire::Message m;
  m.header.id = id;
  m.header.recursion_desired = true;
  m.questions.push_back({name, type, wire::kClassIN});
  Bytes out;
  EXPECT_FALSE(wire::Pack(m, out));
  return out;
}

TEST(DnsMessageIO, RepliesEchoTheQuestion) {
  const std::vector<common::net::Address> ips{common::net::ParseAddress("192.0.2.1"),
                                              common::net::ParseAddress("2001:db8::1")};
  struct Case {
    uint16_t type;
    uint16_t rcode;
    std::vector<common::net::Address> answers;
  };
  const Case cases[] = {
      {wire::type::A, 0, {ips[0]}},  // an A reply carries the IPv4 addresses only
      {wire::type::AAAA, 0, {common::net::ParseAddress("::ffff:192.0.2.1"), ips[1]}},
      {wire::type::A, 3, {ips[0]}},
      {wire::type::MX, 5, {}},
  };
  for (const auto& c : cases) {
    Query q = ParseIPQuery({}, MakeQuery("Name.Test.", c.type, 4242));
    // Only A and AAAA count as IP queries. The domain is kept with the case it was sent in.
    EXPECT_EQ(q.is_ip, c.type != wire::type::MX);
    EXPECT_EQ(q.id, 4242);
    EXPECT_EQ(q.domain, "Name.Test.");
    // MX gets an empty address span, so its reply has no answers.
    auto reply = BuildReply(q, c.rcode, c.type == wire::type::MX ? std::span<const common::net::Address>() : ips, 300);
    ASSERT_TRUE(reply.ok()) << reply.error().String();
    auto m = wire::Parse((*reply)->Bytes());
    ASSERT_TRUE(m.ok()) << m.error().String();
    EXPECT_EQ(m->header.id, 4242);
    EXPECT_TRUE(m->header.response && m->header.authoritative && m->header.recursion_desired &&
                m->header.recursion_available);
    EXPECT_EQ(m->RCode(), c.rcode);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0], (wire::Question{"Name.Test.", c.type, wire::kClassIN}));
    ASSERT_EQ(m->answers.size(), c.answers.size());
    for (size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(m->answers[i].ip, c.answers[i]);
      EXPECT_EQ(m->answers[i].ttl, 300u);
      EXPECT_EQ(m->answers[i].type, c.type);
    }
  }
}

// Each AAAA record takes at least 28 bytes, so 5000 distinct addresses (2001:db8::i) cannot fit
// under 65535 bytes.
TEST(DnsMessageIO, AnAnswerTooLargeForAMessageIsTruncated) {
  std::vector<common::net::Address> many;
  for (int i = 0; i < 5000; ++i) {
    uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8};
    b[14] = static_cast<uint8_t>(i >> 8);
    b[15] = static_cast<uint8_t>(i);
    many.push_back(*common::net::IPAddress(b));
  }
  Query q = ParseIPQuery({}, MakeQuery("many.test.", wire::type::AAAA, 7));
  auto reply = BuildReply(q, 0, many, 60);
  ASSERT_TRUE(reply.ok()) << reply.error().String();
  auto m = wire::Parse((*reply)->Bytes());
  ASSERT_TRUE(m.ok());
  // When the answers do not fit, the reply sets TC and carries no answers at all, not a partial
  // set.
  EXPECT_TRUE(m->header.truncated);
  EXPECT_TRUE(m->answers.empty());
}

// Fixed seed: random and mutated queries through classification and reply building, and
// random byte streams through the stream framing. Nothing may crash; every reply built for a
// readable question parses back with that question.
TEST(DnsMessageIO, FixedSeedFuzz) {
  // With a fixed seed, every run sees the same 3000 inputs.
  std::mt19937 rng(0x15d05);
  const Bytes seeds[] = {MakeQuery("a.test.", wire::type::A, 1), MakeQuery("x.y.z.example.", wire::type::HTTPS, 2),
                         MakeQuery(".", wire::type::MX, 3)};
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes input;
    // Every third input is random bytes shorter than 64. The rest are seed queries with 1 to 4
    // single-bit flips, and a quarter of those are also cut to a random length.
    if (i % 3 == 0) {
      input.resize(rng() % 64);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
    } else {
      input = seeds[rng() % std::size(seeds)];
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips)
        input[rng() % input.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      if (rng() % 4 == 0) input.resize(rng() % (input.size() + 1));
    }
    Query q = ParseIPQuery({}, input);
    // An empty domain means no readable question, so there is nothing to reply to.
    if (q.domain.empty()) continue;
    auto reply = BuildReply(q, static_cast<uint16_t>(rng() % 6), {}, 1);
    if (!reply) continue;  // a name the codec cannot write back
    auto m = wire::Parse((*reply)->Bytes());
    ASSERT_TRUE(m.ok()) << m.error().String();
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_TRUE(wire::SameName(m->questions[0].name, q.domain));
    ++parsed;
  }
  // This lower bound keeps the fuzz meaningful: many inputs must get as far as a parsed reply.
  EXPECT_GT(parsed, 500);
  for (int i = 0; i < 300; ++i) {
    Bytes stream(rng() % 3000);
    // About a quarter of the bytes are zero, which makes small length prefixes common, so whole
    // frames do get read.
    for (auto& b : stream) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    StreamReader r(std::make_shared<test::ScriptReader>(Cut(stream, rng, 1 + rng() % 200)));
    Error end;
    auto got = Await(ReadAll(r, end));
    size_t total = 0;
    // Each message is counted with its 2-byte prefix. The total may not exceed the input, since
    // the reader invents no bytes.
    for (const auto& m : got) total += 2 + m.size();
    EXPECT_LE(total, stream.size());
    // `end` is set to whichever error stopped the reader, EOF or unexpected end, so it must be
    // non-empty.
    EXPECT_TRUE(end) << "a stream always ends";
  }
}

}  // namespace
}  // namespace vexlo::proxy::dns
