// The VLESS outbound with the Vision flow over a TLS connection that negotiated TLS 1.2: the
// connection is refused with the version error before anything (header or first payload) is
// written to it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <future>

#include "common/buf/io_errors.h"
#include "common/session/connection_context.h"
#include "proxy/vless/outbound/handler.h"
#include "transport/internet/record_layer_conn.h"
#include "transport/pipe/pipe.h"

namespace vexlo::proxy::vless::outbound {
namespace {

// A record-layer connection that reports TLS 1.2 and counts what is written to it.
class Tls12Conn final : public common::net::Conn, public transport::internet::RecordLayerConn {
 public:
  // Read reports end of stream at once with zero bytes, so nothing can ever arrive from the server
  // side.
  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t>) override { co_return common::buf::IoResult{0, common::buf::eof()}; }
  // Write accepts every byte and adds the count to `written`; the test expects that total to stay
  // zero.
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override {
    written += p.size();
    co_return common::buf::IoResult{p.size(), {}};
  }
  Status Close() override { return {}; }
  common::net::Destination LocalAddr() const override { return {}; }
  common::net::Destination RemoteAddr() const override { return {}; }
  void SetReadDeadline(common::net::Deadline) override {}
  void SetWriteDeadline(common::net::Deadline) override {}
  // The connection is its own raw connection, and neither input taker holds back any bytes.
  common::net::Conn* RawConn() override { return this; }
  common::buf::MultiBuffer TakeInput() override { return {}; }
  common::buf::MultiBuffer TakeRawInput() override { return {}; }
  // 0x0303 is TLS 1.2 on the wire, 771 in decimal, the number the expected error message prints.
  uint16_t NegotiatedVersion() const override { return 0x0303; }
  size_t written = 0;
};

// Hands out the one prepared connection on every Dial, whatever the context or destination, so the
// test can inspect what the handler wrote to it.
class FixedDialer final : public Dialer {
 public:
  explicit FixedDialer(std::shared_ptr<Tls12Conn> c) : c_(std::move(c)) {}
  asio::awaitable<Result<std::shared_ptr<transport::internet::stat::Connection>>> Dial(SessionContext,
                                                                                      common::net::Destination) override {
    co_return std::shared_ptr<transport::internet::stat::Connection>(c_);
  }
  void SetOutboundGateway(const SessionContext&, common::session::Outbound&) override {}

 private:
  std::shared_ptr<Tls12Conn> c_;
};

TEST(VisionOutbound, OuterTls12IsRefusedBeforeAnythingIsSent) {
  asio::io_context io;
  auto account = std::make_shared<MemoryAccount>();
  // The Vision flow on the account is the one the version check under test applies to.
  account->flow = std::string(kFlowVision);
  auto user = std::make_shared<common::protocol::MemoryUser>();
  user->Account = account;
  auto handler = std::make_shared<Handler>(
      common::protocol::NewServerSpec(common::net::TCPDestination(common::net::ParseAddress("127.0.0.1"), 443), user),
      account, true);
  auto conn = std::make_shared<Tls12Conn>();
  auto ctx = common::session::ConnectionContext::make(io.get_executor());
  auto ob = std::make_shared<common::session::Outbound>();
  ob->Target = common::net::TCPDestination(common::net::ParseAddress("127.0.0.1"), 8443);
  ctx->outbounds.push_back(ob);
  auto up = transport::pipe::New(io.get_executor());
  auto down = transport::pipe::New(io.get_executor());
  common::buf::Link link{up.first, down.second};
  auto f = asio::co_spawn(io, handler->Process(ctx, link, std::make_shared<FixedDialer>(conn)), asio::use_future);
  // run() returns once no work remains, so the future is ready by then and get() yields the status
  // Process ended with.
  io.run();
  Status st = f.get();
  EXPECT_NE(st.String().find("failed to use mirt-dobb-vision, found outer tls version 771"), std::string::npos) << st.String();
  // Zero written bytes show the refusal came before the request header or any first payload went
  // out.
  EXPECT_EQ(conn->written, 0u);
}

}  // namespace
}  // namespace vexlo::proxy::vless::outbound
