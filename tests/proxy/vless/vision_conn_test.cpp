// The Vision writer and reader on a real TLS connection (our client and server roles over a
// socket pair): the reader's switch hands on the decrypted bytes the TLS layer still held, then
// the raw bytes it had received, then the socket's own; after the writer's switch, closing the
// connection sends no close_notify into the raw stream.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/crypto/keys.h"
#include "common/net/socket_conn.h"
#include "proxy/vless/vision_io.h"
#include "support/subprocess.h"
#include "support/test_pki.h"
#include "transport/internet/tls/conn.h"

namespace vexlo::proxy::vless {
namespace {

namespace buf = common::buf;
namespace tls = transport::internet::tls;
using Bytes = std::vector<uint8_t>;

const UserId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return f.get();
}

uint32_t NoRand(uint32_t) { return 0; }

// A handshaken TLS pair over a socket pair; `server_sock` is the server's socket beneath.
struct TlsPair {
  test::TempDir dir;
  asio::io_context io;
  std::shared_ptr<common::net::SocketConn> server_sock;
  std::shared_ptr<tls::Conn> client, server;

  TlsPair() {
    EXPECT_TRUE(test::MakeCa(dir.path()));
    EXPECT_TRUE(test::MakeLeaf(dir.path(), {}));
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto client_sock = std::make_shared<common::net::SocketConn>(io.get_executor(), fds[0], false);
    server_sock = std::make_shared<common::net::SocketConn>(io.get_executor(), fds[1], false);
    tls::ServerOptions so;
    auto certs = test::PemCertificates(test::ReadFile(dir / "leaf.pem"));
    so.certificate_chain = {certs.at(0)};
    so.key = std::make_shared<common::crypto::PrivateKey>(*common::crypto::PrivateKey::FromPem(test::ReadFile(dir / "leaf.key")));
    server = tls::Conn::Server(server_sock, so);
    tls::ClientOptions co;
    co.server_name = "test.example";
    client = tls::Conn::Client(client_sock, co);
    auto sh = asio::co_spawn(io, server->Handshake(), asio::use_future);
    EXPECT_FALSE(RunCo(io, client->Handshake()));
    while (sh.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    EXPECT_FALSE(sh.get());
  }

  // Everything the client sends beneath TLS from now on, until it closes.
  Bytes RawUntilEof() {
    return RunCo(io, [](std::shared_ptr<common::net::SocketConn> s) -> asio::awaitable<Bytes> {
      Bytes out;
      uint8_t tmp[4096];
      for (;;) {
        auto r = co_await s->Read(tmp);
        out.insert(out.end(), tmp, tmp + r.n);
        if (r.err) co_return out;
      }
    }(server_sock));
  }
};

std::string Str(const buf::MultiBuffer& mb) {
  std::string s;
  for (buf::Buffer* b : mb) s += b->String();
  return s;
}

// Also when the raw bytes look like a whole record and the connection reads ahead (as a
// REALITY connection does): the reader stops at the record that switched.
TEST(VisionOnTls, ReaderSwitchKeepsTheOrder) {
  const std::string plain = "raw-but-undecrypted";
  const std::string record_like = std::string("\x17\x03\x03\x00\x05", 5) + "hello";
  for (const auto& [raw, read_ahead] : {std::pair{plain, false}, {record_like, true}}) {
    SCOPED_TRACE(read_ahead ? "read-ahead" : "plain");
    TlsPair p;
    // One TLS record: a full frame with the command "direct" (8171 bytes of content fill the
    // reader's 8192-byte buffer exactly), then bytes the TLS layer keeps decrypted.
    std::optional<UserId> id = kId;
    std::string content(8171, 'A');
    auto c = buf::Buffer::New();
    c->Write(content);
    auto frame = MirtPadding(std::move(c), VisionCommand::kDirect, id, false, {}, nullptr, NoRand);
    ASSERT_EQ(frame->Len(), buf::kSize);
    Bytes record(frame->Bytes().begin(), frame->Bytes().end());
    std::string decrypted = "decrypted-but-unread";
    record.insert(record.end(), decrypted.begin(), decrypted.end());
    ASSERT_FALSE(RunCo(p.io, p.server->Write(record)).err);
    // Raw bytes behind the record, on the socket before the client reads anything.
    ASSERT_FALSE(RunCo(p.io, p.server_sock->Write(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()))).err);

    p.client->set_read_ahead(read_ahead);
    auto state = std::make_shared<TrafficState>(kId);
    auto reader = std::make_shared<VisionReader>(buf::NewReader(p.client), state, false, p.client, nullptr);
    auto first = RunCo(p.io, reader->ReadMultiBuffer());
    EXPECT_FALSE(first.err) << first.err.String();
    EXPECT_TRUE(reader->direct());
    EXPECT_EQ(Str(first.mb), content + decrypted + raw);
    EXPECT_TRUE(p.client->input().empty());
    EXPECT_TRUE(p.client->RawInput().empty());

    std::string later = "from-the-socket";
    ASSERT_FALSE(RunCo(p.io, p.server_sock->Write(std::span(reinterpret_cast<const uint8_t*>(later.data()), later.size()))).err);
    auto second = RunCo(p.io, reader->ReadMultiBuffer());
    EXPECT_EQ(Str(second.mb), later);
  }
}

// After the writer has switched, Close must not put a close_notify record into the raw stream;
// without the switch it does (the encrypted alert is the last record, 24 bytes: header 5,
// alert 2, content type 1, tag 16).
TEST(VisionOnTls, NoCloseNotifyAfterDirect) {
  for (bool switched : {true, false}) {
    SCOPED_TRACE(switched);
    TlsPair p;
    auto state = std::make_shared<TrafficState>(kId);
    state->outbound.is_padding = false;
    state->outbound.writer_direct_copy = switched;
    auto writer = std::make_shared<VisionWriter>(buf::NewWriter(p.client), state, false, p.client, Testseed{}, nullptr);
    buf::MultiBuffer mb;
    buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("inner-tls"), 9));
    ASSERT_FALSE(RunCo(p.io, writer->WriteMultiBuffer(std::move(mb))));
    EXPECT_EQ(writer->direct(), switched);
    (void)p.client->Close();
    Bytes raw = p.RawUntilEof();
    if (switched) {
      EXPECT_EQ(std::string(raw.begin(), raw.end()), "inner-tls");
    } else {
      ASSERT_GE(raw.size(), 24u);
      EXPECT_EQ(Bytes(raw.end() - 24, raw.end() - 19), (Bytes{0x17, 0x03, 0x03, 0x00, 0x13}));
    }
  }
}

}  // namespace
}  // namespace vexlo::proxy::vless
