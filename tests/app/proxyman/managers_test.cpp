// The inbound and outbound handler managers and the inbound handler's workers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/proxyman/inbound/always.h"
#include "app/proxyman/inbound/manager.h"
#include "app/proxyman/outbound/handler.h"
#include "app/proxyman/outbound/manager.h"
#include "common/errors/sentinels.h"
#include "support/engine.h"
#include "support/sockets.h"
#include "support/subprocess.h"
#include "test_protocols.h"

using namespace vexlo;
using namespace vexlo::app::proxyman;

namespace {

// Builds a config that listens on `listen` at the given port ranges, with the echo inbound from
// test_protocols over `networks`, which are TCP and UDP by default.
core::InboundHandlerConfig MakeInboundConfig(std::string tag, std::vector<common::net::PortRange> ports, std::string listen = "127.0.0.1",
                                          std::vector<common::net::Network> networks = {common::net::Network::TCP, common::net::Network::UDP}) {
  ReceiverConfig r;
  r.port_list = common::net::PortList{std::move(ports)};
  r.listen = common::net::NewIPOrDomain(common::net::ParseAddress(listen));
  core::InboundHandlerConfig c;
  c.tag = std::move(tag);
  c.receiver_settings = common::serial::ToTypedMessage(std::move(r));
  c.proxy_settings = common::serial::ToTypedMessage(test::EchoInboundConfig{std::move(networks)});
  return c;
}

// Builds a config that uses the pass-through test outbound.
core::OutboundHandlerConfig MakeOutboundConfig(std::string tag) {
  core::OutboundHandlerConfig c;
  c.tag = std::move(tag);
  c.proxy_settings = common::serial::ToTypedMessage(test::PassOutboundConfig{});
  return c;
}

std::shared_ptr<outbound::Handler> NewOutbound(core::Instance& inst, std::string tag) {
  // .value() assumes that creation succeeds.
  return outbound::Handler::New(inst.Context(), MakeOutboundConfig(std::move(tag))).value();
}

// Sends a datagram to the worker and returns its echo.
std::string UdpEcho(int fd, common::net::Port port, const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[2048];
  // Blocks until a datagram arrives. A failed recv returns "(nothing)".
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "(nothing)" : std::string(buf, static_cast<size_t>(n));
}

// Connects, sends the text and reads until the same number of bytes has come back or the peer
// closes. It returns "(refused)" when no connection is made, and a short echo is returned cut
// short.
std::string TcpEcho(common::net::Port port, const std::string& text) {
  int fd = test::ConnectLoopback(port);
  if (fd < 0) return "(refused)";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string in(text.size(), 0);
  size_t have = 0;
  while (have < in.size()) {
    ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  in.resize(have);
  return in;
}

}  // namespace

TEST(InboundHandler, PortRangeGivesWorkersInOrder) {
  auto inst = test::NewTestInstance(nullptr);
  // Ports 1000-1002 each give a TCP and a UDP worker, interleaved port by port. The range {7, 5}
  // starts above its end and adds none.
  auto h = inbound::AlwaysOnInboundHandler::New(inst->Context(), MakeInboundConfig("in", {{1000, 1002}, {7, 5}}));
  ASSERT_TRUE(h) << h.error().String();
  std::vector<std::string> order;
  for (const auto& w : (*h)->Workers())
    order.push_back(std::string(common::net::NetworkName(w->Network())) + std::to_string(w->Port()));
  // A range whose start is above its end makes no worker.
  EXPECT_EQ(order, (std::vector<std::string>{"TCP1000", "UDP1000", "TCP1001", "UDP1001", "TCP1002", "UDP1002"}));

  auto tcp_only = inbound::AlwaysOnInboundHandler::New(inst->Context(), MakeInboundConfig("t", {{5, 6}}, "127.0.0.1", {common::net::Network::TCP}));
  ASSERT_TRUE(tcp_only);
  // With TCP only, ports 5 and 6 give one worker each.
  EXPECT_EQ((*tcp_only)->Workers().size(), 2u);

  core::InboundHandlerConfig wrong = MakeInboundConfig("w", {{1, 1}});
  wrong.receiver_settings = common::serial::ToTypedMessage(SenderConfig{});
  // Receiver settings of the wrong message type make New fail. So do proxy settings that hold an
  // outbound config.
  EXPECT_EQ(inbound::AlwaysOnInboundHandler::New(inst->Context(), wrong).error().Message(), "not a ReceiverConfig");
  core::InboundHandlerConfig not_inbound = MakeInboundConfig("n", {{1, 1}});
  not_inbound.proxy_settings = common::serial::ToTypedMessage(test::PassOutboundConfig{});
  EXPECT_EQ(inbound::AlwaysOnInboundHandler::New(inst->Context(), not_inbound).error().Message(), "not an inbound proxy.");
}

TEST(InboundManager, TagsStartAndRemove) {
  auto inst = test::NewTestInstance(nullptr);
  auto manager = inst->GetFeature<features::inbound::Manager>();
  // Port 0: the system picks one.
  auto cfg = MakeInboundConfig("echo", {{0, 0}}, "127.0.0.1", {common::net::Network::TCP});
  ASSERT_FALSE(core::AddInboundHandler(*inst, cfg));
  // Adding the same tagged config a second time is refused because of its tag.
  EXPECT_EQ(core::AddInboundHandler(*inst, cfg).Message(), "existing tag found: echo");
  auto untagged = MakeInboundConfig("", {{1, 1}});
  ASSERT_FALSE(core::AddInboundHandler(*inst, untagged));
  ASSERT_FALSE(core::AddInboundHandler(*inst, untagged));
  // The untagged config can be added twice, so three handlers are listed in all.
  EXPECT_EQ(manager->ListHandlers({}).size(), 3u);
  EXPECT_EQ(manager->GetHandler({}, "nope").error().Message(), "handler not found: nope");

  // Start opens the listeners of every handler; the untagged ones (port 1) are not started
  // here, so start the tagged one through a running manager.
  EXPECT_TRUE(manager->RemoveHandler({}, "").Is(common::errors::NotEnoughInformation()));
  EXPECT_TRUE(manager->RemoveHandler({}, "absent").Is(common::errors::NotEnoughInformation()));
  auto h = manager->GetHandler({}, "echo").value();
  ASSERT_FALSE(h->Start());
  // The first worker is a TcpWorker because the config asked for TCP only. Addr() reports the port
  // the system chose.
  auto worker = std::dynamic_pointer_cast<inbound::TcpWorker>(
      std::dynamic_pointer_cast<inbound::AlwaysOnInboundHandler>(h)->Workers().at(0));
  const common::net::Port port = worker->Addr().port;
  EXPECT_EQ(TcpEcho(port, "over the worker"), "over the worker");
  ASSERT_FALSE(manager->RemoveHandler({}, "echo"));  // closes its listener
  // After removal the connection is refused, which shows the listener was closed.
  EXPECT_EQ(TcpEcho(port, "x"), "(refused)");
}

TEST(UdpWorker, FlowsIdleCleanUp) {
  auto inst = test::NewTestInstance(nullptr);
  // The worker reads its clock from timing.now, a shared counter that the test moves. Because the
  // check interval is an hour, no automatic pass runs, and each Clean() call is one pass.
  auto now = std::make_shared<std::atomic<int64_t>>(1000);
  inbound::UdpWorkerTiming timing;
  timing.now = [now] { return now->load(); };
  timing.check_interval = std::chrono::hours(1);  // passes are run by hand below
  auto h = inbound::AlwaysOnInboundHandler::New(inst->Context(), MakeInboundConfig("u", {{0, 0}}, "127.0.0.1", {common::net::Network::UDP}),
                                                timing);
  ASSERT_TRUE(h) << h.error().String();
  ASSERT_FALSE((*h)->Start());
  auto worker = std::dynamic_pointer_cast<inbound::UdpWorker>((*h)->Workers().at(0));
  const common::net::Port port = worker->Addr().port;
  // Two sockets give two source addresses and therefore two flows, while a repeated sender reuses
  // its flow.
  int a = test::UdpLoopback(), b = test::UdpLoopback();
  EXPECT_EQ(UdpEcho(a, port, "from a"), "from a");
  EXPECT_EQ(UdpEcho(b, port, "from b"), "from b");
  EXPECT_EQ(UdpEcho(a, port, "again a"), "again a");  // the same flow
  EXPECT_EQ(worker->ActiveConnections(), 2u);

  now->store(1119);  // 119 s idle: kept
  EXPECT_FALSE(worker->Clean());
  EXPECT_EQ(worker->ActiveConnections(), 2u);
  EXPECT_EQ(UdpEcho(a, port, "a at 1119"), "a at 1119");
  now->store(1121);  // b idle 121 s: cleaned; a idle 2 s: kept
  EXPECT_FALSE(worker->Clean());
  EXPECT_EQ(worker->ActiveConnections(), 1u);

  now->store(2000);
  // This pass removes the last flow and still returns success.
  EXPECT_FALSE(worker->Clean());
  EXPECT_EQ(worker->ActiveConnections(), 0u);
  // With no flows left, Clean returns the stop message instead of success.
  EXPECT_EQ(worker->Clean().Message(), "no more connections. stopping...");
  // A new datagram after the clean-up makes a new flow.
  EXPECT_EQ(UdpEcho(b, port, "b again"), "b again");
  EXPECT_EQ(worker->ActiveConnections(), 1u);
  EXPECT_FALSE((*h)->Close());
  ::close(a);
  ::close(b);
}

TEST(UdpWorker, FlowsAreBoundedAndTheLongestIdleGoesFirst) {
  auto inst = test::NewTestInstance(nullptr);
  auto now = std::make_shared<std::atomic<int64_t>>(1000);
  inbound::UdpWorkerTiming timing;
  timing.now = [now] { return now->load(); };
  timing.check_interval = std::chrono::hours(1);
  // max_connections caps the flows at 2. A new flow beyond the cap evicts the one that has been
  // idle longest.
  timing.max_connections = 2;
  auto h = inbound::AlwaysOnInboundHandler::New(inst->Context(), MakeInboundConfig("cap", {{0, 0}}, "127.0.0.1", {common::net::Network::UDP}),
                                                timing);
  ASSERT_TRUE(h) << h.error().String();
  ASSERT_FALSE((*h)->Start());
  auto worker = std::dynamic_pointer_cast<inbound::UdpWorker>((*h)->Workers().at(0));
  const common::net::Port port = worker->Addr().port;
  int a = test::UdpLoopback(), b = test::UdpLoopback(), c = test::UdpLoopback();
  EXPECT_EQ(UdpEcho(a, port, "a"), "a");
  now->store(1001);
  EXPECT_EQ(UdpEcho(b, port, "b"), "b");
  now->store(1002);
  EXPECT_EQ(UdpEcho(a, port, "a again"), "a again");  // b is now the longest idle
  now->store(1003);
  EXPECT_EQ(UdpEcho(c, port, "c"), "c");  // a third flow: b goes
  EXPECT_EQ(worker->ActiveConnections(), 2u);
  // At 1122 only b (last seen at 1001) would be idle beyond 120 s: nothing is left to clean.
  now->store(1122);
  EXPECT_FALSE(worker->Clean());
  EXPECT_EQ(worker->ActiveConnections(), 2u);
  EXPECT_FALSE((*h)->Close());
  for (int fd : {a, b, c}) ::close(fd);
}

TEST(UdpWorker, PeriodicCleanUp) {
  auto inst = test::NewTestInstance(nullptr);
  auto now = std::make_shared<std::atomic<int64_t>>(50);
  inbound::UdpWorkerTiming timing;
  timing.now = [now] { return now->load(); };
  // A 20 ms interval lets passes run on their own. At 500 the flow has been idle 450 s, beyond the
  // 120 s limit seen above, so a pass removes it.
  timing.check_interval = std::chrono::milliseconds(20);
  auto h = inbound::AlwaysOnInboundHandler::New(inst->Context(), MakeInboundConfig("p", {{0, 0}}, "127.0.0.1", {common::net::Network::UDP}),
                                                timing);
  ASSERT_TRUE(h);
  ASSERT_FALSE((*h)->Start());
  auto worker = std::dynamic_pointer_cast<inbound::UdpWorker>((*h)->Workers().at(0));
  int a = test::UdpLoopback();
  EXPECT_EQ(UdpEcho(a, worker->Addr().port, "tick"), "tick");
  EXPECT_EQ(worker->ActiveConnections(), 1u);
  now->store(500);
  // WaitUntil polls because the pass runs on the worker's own schedule and not at a known moment.
  EXPECT_TRUE(test::WaitUntil([&] { return worker->ActiveConnections() == 0; }));
  EXPECT_FALSE((*h)->Close());
  ::close(a);
}

// (Defaults, tags and Select are covered in manager_test.cpp; these are the mended faults.)
TEST(OutboundManager, RemovingTheDefaultAndDuplicateTags) {
  auto inst = test::NewTestInstance(nullptr);
  auto m = inst->GetFeature<features::outbound::Manager>();
  auto a = NewOutbound(*inst, "a"), b = NewOutbound(*inst, "b");
  ASSERT_FALSE(m->AddHandler({}, a));
  ASSERT_FALSE(m->AddHandler({}, b));
  EXPECT_EQ(m->GetDefaultHandler(), a);
  // g_closed_outbounds counts closes of test outbounds. The snapshot lets the check expect exactly
  // one more.
  const int closed = test::g_closed_outbounds.load();
  ASSERT_FALSE(m->RemoveHandler({}, "a"));
  // Once the default is removed there is none, and "b" does not take its place.
  EXPECT_EQ(m->GetDefaultHandler(), nullptr);
  EXPECT_EQ(m->GetHandler("a"), nullptr);
  EXPECT_EQ(test::g_closed_outbounds.load(), closed + 1);  // the removed handler was closed

  // A handler refused for its tag does not become the default.
  auto b2 = NewOutbound(*inst, "b");
  // b2 is refused for its tag, so the default stays empty and "b" still maps to the first handler.
  EXPECT_EQ(m->AddHandler({}, b2).Message(), "existing tag found: b");
  EXPECT_EQ(m->GetDefaultHandler(), nullptr);
  EXPECT_EQ(m->GetHandler("b"), b);
  auto c = NewOutbound(*inst, "c");
  ASSERT_FALSE(m->AddHandler({}, c));
  // The next handler that is accepted becomes the default, since none was set.
  EXPECT_EQ(m->GetDefaultHandler(), c);
}
