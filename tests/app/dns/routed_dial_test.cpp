// Name server connections through the routing dispatcher, with a recording dispatcher: the
// flow's session says who asks (the client's inbound tag) and what it is (protocol "dns", no
// name resolution for routing), and over UDP only the server's own datagrams are read.
#include "app/dns/routed_dial.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/buf/buffer.h"
#include "common/session/connection_context.h"
#include "features/routing/dispatcher.h"
#include "transport/pipe/pipe.h"

namespace vexlo::app::dns {
namespace {

using common::net::ParseAddress;
using common::net::UDPDestination;

class Recorder final : public features::routing::Dispatcher {
 public:
  explicit Recorder(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  Result<common::buf::Link> Dispatch(std::shared_ptr<common::session::ConnectionContext> c,
                                     common::net::Destination d) override {
    ctx = std::move(c);
    dest = d;
    auto [up_r, up_w] = transport::pipe::New(ex_);
    auto [down_r, down_w] = transport::pipe::New(ex_);
    server = {up_r, down_w};
    return common::buf::Link{down_r, up_w};
  }
  asio::awaitable<Status> DispatchLink(std::shared_ptr<common::session::ConnectionContext>, common::net::Destination,
                                       common::buf::Link) override {
    co_return Error::New("test", "unused");
  }
  std::shared_ptr<common::session::ConnectionContext> ctx;
  common::net::Destination dest;
  common::buf::Link server;  // the outbound's side

 private:
  asio::any_io_executor ex_;
};

common::buf::BufferPtr Datagram(std::string_view text, common::net::Destination from) {
  auto b = common::buf::Buffer::New();
  b->Write(text);
  b->UDP = std::move(from);
  return b;
}

TEST(RoutedDial, QueriesAreDnsFlowsOfTheClientAndOnlyTheServerAnswers) {
  asio::io_context io;
  auto recorder = std::make_shared<Recorder>(io.get_executor());
  auto ref = std::make_shared<DispatcherRef>();
  const auto server = UDPDestination(ParseAddress("127.0.0.53"), 53);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // No dispatcher yet: nothing is sent at all.
        auto none = co_await RoutedDial(ref, "dns-tag", {})(server);
        EXPECT_FALSE(none.ok());
        ref->set(recorder);
        auto c = co_await RoutedDial(ref, "dns-tag", {})(server);
        EXPECT_TRUE(c.ok());
        if (c.ok()) {
          auto conn = *c;
          EXPECT_EQ(recorder->dest, server);
          EXPECT_EQ(recorder->ctx->inbound->Tag, "dns-tag");
          EXPECT_EQ(recorder->ctx->content->Protocol, "dns");
          EXPECT_TRUE(recorder->ctx->content->SkipDNSResolve);
          const uint8_t query[] = {1, 2, 3};
          EXPECT_FALSE((co_await conn->Write(query)).err);
          auto up = co_await recorder->server.reader->ReadMultiBuffer();
          EXPECT_EQ(up.mb.Len(), 3);
          up.mb.release();
          // A datagram from another sender is dropped; the server's own is read.
          common::buf::MultiBuffer forged(Datagram("forged", UDPDestination(ParseAddress("127.0.0.54"), 53)));
          EXPECT_FALSE(co_await recorder->server.writer->WriteMultiBuffer(std::move(forged)));
          common::buf::MultiBuffer wrong_port(Datagram("wrong port", UDPDestination(ParseAddress("127.0.0.53"), 54)));
          EXPECT_FALSE(co_await recorder->server.writer->WriteMultiBuffer(std::move(wrong_port)));
          common::buf::MultiBuffer real(Datagram("real", server));
          EXPECT_FALSE(co_await recorder->server.writer->WriteMultiBuffer(std::move(real)));
          uint8_t buf[64];
          auto r = co_await conn->Read(buf);
          EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "real");
          // Closing the query's connection ends the flow.
          (void)conn->Close();
          EXPECT_TRUE(recorder->ctx->cancelled());
        }
        done = true;
      },
      asio::detached);
  while (!done && io.run_one()) {
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vexlo::app::dns
