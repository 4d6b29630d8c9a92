/*
 * Joins a transport connection to another outbound handler through two in-memory pipes. Redirect
 * builds the pipes, spawns RunChain to run the handler's Dispatch on their far ends, and wraps the
 * near ends as a ChainedConn. RunChain stores Dispatch's status in a shared ChainOutcome and then
 * closes its done signal. When a pipe breaks, ChainedConn waits for that signal so its reads and
 * writes can report why the chain ended.
 */
#include "transport/internet/dialer_proxy.h"

#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "common/buf/io_errors.h"
#include "common/errors/logging.h"
#include "common/net/cnc/connection.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "common/signal/done/done.h"
#include "transport/internet/conn_wrapper.h"
#include "features/outbound/manager.h"
#include "transport/pipe/pipe.h"

namespace vexlo::transport::internet {

namespace {

constexpr std::string_view kPkg = "transport/internet";

// What the chained Dispatch ended with.
struct ChainOutcome {
  // finished runs on the chain's executor; RunChain writes failure under mu before it closes
  // finished.
  explicit ChainOutcome(asio::any_io_executor ex) : finished(std::move(ex)) {}
  common::signal::done::Instance finished;
  std::mutex mu;
  Error failure;
};

class ChainedConn final : public ConnWrapper {
 public:
  ChainedConn(std::shared_ptr<common::net::cnc::Connection> inner, std::shared_ptr<ChainOutcome> outcome)
      : ConnWrapper(inner), pipes_(std::move(inner)), outcome_(std::move(outcome)) {}

  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override {
    auto r = co_await inner_->Read(p);
    // A read passes end of stream through unchanged; only other errors are looked into.
    if (r.err && !common::buf::IsEof(r.err)) r.err = co_await explain(r.err);
    co_return r;
  }
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override {
    auto r = co_await inner_->Write(p);
    // Every write error, end of stream included, is looked into.
    if (r.err) r.err = co_await explain(r.err);
    co_return r;
  }

 private:
  // A pipe that broke under us: when the chained handler is what broke it, its failure is
  // the answer. It is ending then, so waiting for its outcome is short.
  asio::awaitable<Error> explain(Error err) {
    // If this connection was closed itself, or the error is not a closed pipe, the error is
    // returned unchanged.
    if (pipes_->closed() || !err.Is(common::buf::ClosedPipe())) co_return err;
    if (!outcome_->finished.Done()) co_await outcome_->finished.Wait();
    std::lock_guard lock(outcome_->mu);
    // An empty failure means Dispatch succeeded, so the pipe error stands.
    co_return outcome_->failure ? outcome_->failure : err;
  }

  // The same object as inner_, kept at its own type so closed() can be asked.
  std::shared_ptr<common::net::cnc::Connection> pipes_;
  std::shared_ptr<ChainOutcome> outcome_;
};

// Runs the chained handler and records how it ended.
asio::awaitable<void> RunChain(std::shared_ptr<features::outbound::Handler> handler,
                                std::shared_ptr<common::session::ConnectionContext> ctx, common::buf::Link link,
                                std::shared_ptr<ChainOutcome> outcome) {
  Status st = co_await handler->Dispatch(ctx, link);
  {
    std::lock_guard lock(outcome->mu);
    // The status is stored before finished closes, so any waiter woken by the close sees it.
    outcome->failure = std::move(st);
  }
  outcome->finished.Close();
}

}  // namespace

std::shared_ptr<stat::Connection> Redirect(SessionContext ctx, asio::any_io_executor ex, common::net::Destination dest,
                                           std::string tag, std::shared_ptr<features::outbound::Handler> handler) {
  common::errors::LogInfo(common::session::LogContext(ctx.get()), kPkg, "redirecting request ", dest.String(), " to ", tag);

  // The chain must not end when the caller's context is cancelled: closing the connection
  // (both pipes) is what ends it.
  auto chain_ctx = ctx ? common::session::ConnectionContext::DetachedCopyOf(ctx) : common::session::ConnectionContext::make(ex);
  // The chain gets a fresh outbound entry aimed at dest under tag, appended to the copied
  // context's outbounds.
  auto ob = std::make_shared<common::session::Outbound>();
  ob->Target = dest;
  ob->Tag = tag;
  chain_ctx->outbounds.push_back(std::move(ob));

  // Both pipes take their options from the caller's context, and a null context is passed on as
  // null.
  auto opt = pipe::OptionsFromContext(ctx.get());
  auto [up_reader, up_writer] = pipe::New(ex, opt);
  auto [down_reader, down_writer] = pipe::New(ex, opt);

  auto outcome = std::make_shared<ChainOutcome>(ex);
  // The handler reads what the caller writes (up) and writes what the caller reads (down).
  common::buf::Link link{up_reader, down_writer};
  asio::co_spawn(ex, RunChain(handler, chain_ctx, link, outcome), asio::detached);

  common::net::cnc::ConnectionOptions o;
  o.input = up_writer;
  o.output = down_reader;
  o.output_datagrams = dest.network == common::net::Network::UDP;
  o.remote = dest;
  // Closing the connection also closes down_writer, so both pipes end.
  o.on_close = down_writer;
  return std::make_shared<ChainedConn>(std::make_shared<common::net::cnc::Connection>(std::move(o)), std::move(outcome));
}

}  // namespace vexlo::transport::internet
