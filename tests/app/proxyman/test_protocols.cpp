/*
 * Test protocols for the proxyman tests, registered with the config registry: an echo inbound, a
 * pass-through outbound that dials its target and relays, a minimal SOCKS5-client outbound, and an
 * outbound that records its target and returns a chosen outcome. NewTestInstance builds an
 * instance with inbound and outbound managers, a null dispatcher, default policy, no-op stats and
 * an optional DNS feature, then points the system dialer at that instance's DNS client and
 * outbound manager. Tests share process-wide state: the recorded targets, guarded by a mutex and
 * drained by TakeFailTargets, and a count of closed pass-through outbounds.
 */
#include "test_protocols.h"

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "app/proxyman/inbound/manager.h"
#include "app/proxyman/outbound/manager.h"
#include "common/buf/copy.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/registry.h"
#include "common/session/connection_context.h"
#include "features/dns/client.h"
#include "features/policy/policy.h"
#include "features/stats/manager.h"
#include "support/engine.h"
#include "transport/internet/dialer.h"

namespace vexlo::test {

// Counts Close calls on PassOutbound instances. It is atomic because handlers can be closed from
// pool threads.
std::atomic<int> g_closed_outbounds{0};

namespace {

// Guards g_targets, since FailOutbound::Process may run on several pool threads at once.
std::mutex g_targets_mu;
std::vector<std::string> g_targets;

// Writes back each chunk it reads. End of stream ends the session as success, and any other read
// or write error is returned.
class EchoInbound final : public proxy::Inbound {
 public:
  explicit EchoInbound(std::vector<common::net::Network> n) : networks_(std::move(n)) {}
  std::vector<common::net::Network> Network() const override { return networks_; }
  asio::awaitable<Status> Process(proxy::SessionContext, common::net::Network, std::shared_ptr<transport::internet::stat::Connection> conn,
                                  std::shared_ptr<features::routing::Dispatcher>) override {
    std::vector<uint8_t> buf(8192);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (r.err) co_return common::buf::IsEof(r.err) ? Status{} : r.err;
      auto w = co_await conn->Write(std::span(buf.data(), r.n));
      if (w.err) co_return w.err;
    }
  }

 private:
  std::vector<common::net::Network> networks_;
};

// The uplink: when it ends the connection is closed (the tests read their answers first).
asio::awaitable<void> CopyUp(std::shared_ptr<common::buf::Reader> reader, std::shared_ptr<common::net::Conn> conn) {
  (void)co_await common::buf::copy(reader, common::buf::NewWriter(conn));
  (void)conn->Close();
}

// Copies the link up into `conn` and down from it; the result of the downward copy.
asio::awaitable<Status> relay(common::buf::Link link, std::shared_ptr<common::net::Conn> conn) {
  // The upward copy runs detached so the downward copy can proceed at the same time. When the
  // uplink ends, CopyUp closes the connection.
  asio::co_spawn(co_await asio::this_coro::executor, CopyUp(link.reader, conn), asio::detached);
  // Only the downward copy's error is returned. The connection is closed either way.
  auto st = co_await common::buf::copy(common::buf::NewReader(conn), link.writer);
  (void)conn->Close();
  co_return st.err;
}

class PassOutbound final : public proxy::Outbound, public common::Closable {
 public:
  // Dials the session's current target through the given dialer, then relays the link over the
  // resulting connection.
  asio::awaitable<Status> Process(proxy::SessionContext ctx, common::buf::Link link, std::shared_ptr<proxy::Dialer> dialer) override {
    auto conn = co_await dialer->Dial(ctx, ctx->outbound()->Target);
    if (!conn) co_return conn.error();
    co_return co_await relay(link, *conn);
  }
  // Only counts the close in g_closed_outbounds and always reports success.
  Status Close() override {
    ++g_closed_outbounds;
    return {};
  }
};

// Issues a single Write and returns only its error, discarding the byte count.
asio::awaitable<Status> WriteAll(common::net::Conn& c, const std::vector<uint8_t>& b) {
  auto r = co_await c.Write(b);
  co_return r.err;
}

// Loops until exactly n bytes have been read. Any error before then, end of stream included, fails
// the whole read and drops the bytes already read.
asio::awaitable<Result<std::vector<uint8_t>>> ReadN(common::net::Conn& c, size_t n) {
  std::vector<uint8_t> out(n);
  size_t have = 0;
  while (have < n) {
    auto r = co_await c.Read(std::span(out).subspan(have));
    if (r.err) co_return r.err;
    have += r.n;
  }
  co_return out;
}

class Socks5Outbound final : public proxy::Outbound {
 public:
  explicit Socks5Outbound(Socks5OutboundConfig c) : c_(std::move(c)) {}
  // Dials the configured SOCKS5 server through the dialer, not the target itself. The greeting
  // 5,1,0 is SOCKS version 5 offering one method, no authentication. The 2-byte method reply is
  // read but not checked.
  asio::awaitable<Status> Process(proxy::SessionContext ctx, common::buf::Link link, std::shared_ptr<proxy::Dialer> dialer) override {
    auto target = ctx->outbound()->Target;
    auto conn = co_await dialer->Dial(ctx, common::net::TCPDestination(common::net::ParseAddress(c_.server), c_.port));
    if (!conn) co_return conn.error();
    auto& s = **conn;
    const std::vector<uint8_t> hello{5, 1, 0};
    if (auto e = co_await WriteAll(s, hello)) co_return e;
    auto method = co_await ReadN(s, 2);
    if (!method) co_return method.error();
    std::vector<uint8_t> req{5, 1, 0};
    auto ip = target.address.IP();
    // The address type is 1 for IPv4 and 4 for IPv6, followed by the raw address bytes and the
    // port in big-endian order.
    req.push_back(target.address.IsIPv4() ? 1 : 4);
    req.insert(req.end(), ip.begin(), ip.end());
    req.push_back(static_cast<uint8_t>(target.port >> 8));
    req.push_back(static_cast<uint8_t>(target.port));
    if (auto e = co_await WriteAll(s, req)) co_return e;
    // 10 bytes is the reply size for an IPv4 bound address: 4 header bytes, 4 address bytes and 2
    // port bytes. A nonzero second byte is reported as the numeric SOCKS5 reply code.
    auto reply = co_await ReadN(s, 10);
    if (!reply) co_return reply.error();
    if ((*reply)[1] != 0) co_return Error::New("test/socks5", "SOCKS5 reply " + std::to_string((*reply)[1]));
    co_return co_await relay(link, *conn);
  }

 private:
  Socks5OutboundConfig c_;
};

class FailOutbound final : public proxy::Outbound {
 public:
  explicit FailOutbound(std::string e) : error_(std::move(e)) {}
  // Records the target text before anything else, so tests can see what reached the protocol even
  // when it then fails. The configured string selects the outcome: "eof", "closed pipe",
  // "canceled", the empty string for success, and anything else for a test/fail error with that
  // text.
  asio::awaitable<Status> Process(proxy::SessionContext ctx, common::buf::Link, std::shared_ptr<proxy::Dialer>) override {
    {
      std::lock_guard lock(g_targets_mu);
      g_targets.push_back(ctx->outbound()->Target.String());
    }
    if (error_ == "eof") co_return common::buf::eof();
    if (error_ == "closed pipe") co_return Error::New("test").Base(common::buf::ClosedPipe());
    if (error_ == "canceled") co_return common::session::ConnectionContext::CanceledError();
    if (error_.empty()) co_return Status{};
    co_return Error::New("test/fail", error_);
  }

 private:
  std::string error_;
};

}  // namespace

// Returns the recorded targets and leaves the list empty, all under the lock.
std::vector<std::string> TakeFailTargets() {
  std::lock_guard lock(g_targets_mu);
  return std::exchange(g_targets, {});
}

// RegisterEngine runs on every call. The config factories are registered only once through
// call_once, so repeated NewTestInstance calls do not register them twice.
void RegisterTestProtocols() {
  RegisterEngine();
  static std::once_flag once;
  std::call_once(once, [] {
    // Converts each protocol's concrete shared_ptr into the Result of common::Object pointer that
    // the factories return.
    auto obj = [](auto p) -> Result<std::shared_ptr<common::Object>> { return std::shared_ptr<common::Object>(std::move(p)); };
    (void)common::RegisterConfig<EchoInboundConfig>(
        [obj](const common::ValueContext&, EchoInboundConfig& c) { return obj(std::make_shared<EchoInbound>(c.networks)); });
    (void)common::RegisterConfig<PassOutboundConfig>(
        [obj](const common::ValueContext&, PassOutboundConfig&) { return obj(std::make_shared<PassOutbound>()); });
    (void)common::RegisterConfig<Socks5OutboundConfig>(
        [obj](const common::ValueContext&, Socks5OutboundConfig& c) { return obj(std::make_shared<Socks5Outbound>(c)); });
    (void)common::RegisterConfig<FailOutboundConfig>(
        [obj](const common::ValueContext&, FailOutboundConfig& c) { return obj(std::make_shared<FailOutbound>(c.error)); });
  });
}

std::shared_ptr<core::Instance> NewTestInstance(std::shared_ptr<features::Feature> dns) {
  RegisterTestProtocols();
  auto inst = core::Instance::NewEmpty();
  (void)inst->AddFeature(std::make_shared<app::proxyman::inbound::Manager>(inst->Context()));
  (void)inst->AddFeature(std::make_shared<app::proxyman::outbound::Manager>(inst->Context()));
  (void)inst->AddFeature(std::make_shared<NullDispatcher>());
  (void)inst->AddFeature(std::make_shared<features::policy::DefaultManager>());
  (void)inst->AddFeature(std::make_shared<features::stats::NoopManager>());
  // The DNS feature is added before InitSystemDialer, so the GetFeature lookup for the DNS client
  // can find it when one is given.
  if (dns) (void)inst->AddFeature(dns);
  transport::internet::InitSystemDialer(inst->GetFeature<features::dns::Client>(),
                                        inst->GetFeature<features::outbound::Manager>());
  return inst;
}

}  // namespace vexlo::test
