/*
 * Tests the routing view over a ConnectionContext. features::routing::session::Context reads the
 * inbound record, the outbound hop list and attributes such as the forced outbound tag.
 * SubContextFromMuxInbound derives a context for one mux stream that shares the inbound but gets
 * its own hop list and attributes.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "common/session/connection_context.h"
#include "features/routing/session/context.h"

using namespace vexlo;
using namespace vexlo::common::session;

TEST(RoutingView, ReadsTheSessionRecords) {
  asio::io_context io;
  auto ctx = ConnectionContext::make(io.get_executor());
  // Before any record is set, every getter returns an empty or default value.
  features::routing::session::Context empty(ctx);
  EXPECT_EQ(empty.GetInboundTag(), "");
  EXPECT_EQ(empty.GetNetwork(), common::net::Network::Unknown);
  EXPECT_TRUE(empty.GetSourceIPs().empty());
  EXPECT_FALSE(empty.GetSkipDNSResolve());
  EXPECT_TRUE(empty.GetAttributes().empty());

  ctx->inbound = std::make_shared<Inbound>();
  ctx->inbound->Tag = "socks-in";
  ctx->inbound->Source = common::net::TCPDestination(common::net::ParseAddress("192.0.2.7"), 50000);
  // With a domain as the local address, the view reports no local IPs and port 0.
  ctx->inbound->Local = common::net::TCPDestination(common::net::DomainAddress("not-an-ip"), 10808);
  ctx->inbound->User = std::make_shared<common::protocol::MemoryUser>();
  ctx->inbound->User->Email = "u@example.com";
  ctx->inbound->VlessRoute = 7;
  auto first = std::make_shared<Outbound>();
  first->Target = common::net::TCPDestination(common::net::ParseAddress("203.0.113.1"), 1);
  auto hop = std::make_shared<Outbound>();
  hop->Target = common::net::TCPDestination(common::net::DomainAddress("example.com"), 443);
  // RouteTarget is set, so the view reports its domain rather than the Target domain.
  hop->RouteTarget = common::net::TCPDestination(common::net::DomainAddress("sniffed.example"), 443);
  // Only the last element of outbounds is read for network and target.
  ctx->outbounds = {first, hop};
  SetForcedOutboundTagToContext(*ctx, "direct");

  auto view = features::routing::session::AsRoutingContext(ctx);
  EXPECT_EQ(view->GetInboundTag(), "socks-in");
  ASSERT_EQ(view->GetSourceIPs().size(), 1u);
  EXPECT_EQ(view->GetSourceIPs()[0].String(), "192.0.2.7");
  EXPECT_EQ(view->GetSourcePort(), 50000);
  EXPECT_TRUE(view->GetLocalIPs().empty());  // a domain is not an IP
  EXPECT_EQ(view->GetLocalPort(), 0);
  EXPECT_EQ(view->GetNetwork(), common::net::Network::TCP);  // the last hop counts
  EXPECT_EQ(view->GetTargetDomain(), "sniffed.example");
  EXPECT_TRUE(view->GetTargetIPs().empty());
  EXPECT_EQ(view->GetTargetPort(), 443);  // port rules also see requests by name
  EXPECT_EQ(view->GetUser(), "u@example.com");
  EXPECT_EQ(view->GetVlessRoute(), 7);
  // The forced tag set below is stored as the attribute "forcedOutboundTag".
  EXPECT_EQ(view->GetAttributes().at("forcedOutboundTag"), "direct");
  EXPECT_EQ(GetForcedOutboundTagFromContext(*ctx), "direct");

  // A stream inside a mux connection: own hop list, own copy of the content.
  auto sub = SubContextFromMuxInbound(ctx);
  // The sub-context starts with a single hop. Changing its forced tag leaves the parent's
  // unchanged, while the inbound pointer is shared.
  ASSERT_EQ(sub->outbounds.size(), 1u);
  SetForcedOutboundTagToContext(*sub, "other");
  EXPECT_EQ(GetForcedOutboundTagFromContext(*ctx), "direct");
  EXPECT_EQ(sub->inbound, ctx->inbound);
}
