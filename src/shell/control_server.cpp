#include "shell/control_server.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

#include "platform/control_listener.h"
#include "platform/paths.h"
#include "shell/constants.h"
#include "shell/handler.h"
#include "shell/process_log.h"
#include "shell/stop_signal.h"

namespace vexlo::shell {

namespace {

using asio::awaitable;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// After a failed accept: a short pause, so that a lasting failure (out of descriptors) cannot
// spin and flood the log.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Runs `work` on a thread of its own and resumes the caller on its executor with the result:
// a request that takes long (connect, or status while a teardown runs) holds up its own
// connection only.
// (Not a coroutine itself: the work travels inside the initiation, never as a coroutine
// parameter.)
template <class Work>
awaitable<std::string> on_own_thread(Work work) {
  auto initiate = [work = std::move(work)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    std::thread([ex, work = std::move(work), handler = std::move(handler),
                 guard = asio::make_work_guard(ex)]() mutable {
      std::string result = work();
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    }).detach();
  };
  return asio::async_initiate<decltype(use_awaitable), void(std::string)>(std::move(initiate), use_awaitable);
}

// Serves one client: each line in, one reply line out, strictly in turn.
awaitable<void> handle_conn(Tunnel& tunnel, Socket sock) {
  std::string buf;
  for (;;) {
    auto [ec, n] =
        co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxRequestLine + 1), '\n', use_tuple);
    if (ec == asio::error::not_found) {
      // Longer than any request may be: refuse it and drop the client.
      std::string reply = bad_json_reply();
      co_await asio::async_write(sock, asio::buffer(reply), use_tuple);
      break;
    }
    // The client left or the connection broke; a last line without a line feed goes unanswered.
    if (ec) break;
    std::string line = buf.substr(0, n);
    buf.erase(0, n);
    // The line stays in this frame until the reply is back. (No temporaries with owned state
    // inside a co_await expression: g++ 12 may destroy them twice.)
    auto pending = on_own_thread([&tunnel, &line] { return reply_to_line(tunnel, line); });
    std::string reply = co_await std::move(pending);
    // A failed write is ignored: the next read then normally fails too.
    co_await asio::async_write(sock, asio::buffer(reply), use_tuple);
  }
  asio::error_code ignored;
  sock.shutdown(Socket::shutdown_both, ignored);
  sock.close(ignored);
}

void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log_line(std::string("pipe: ") + x.what());
  } catch (...) {
    log_line("pipe: unknown failure");
  }
}

awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, Tunnel& tunnel, StopSignal& stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(use_tuple);
    if (ec) {
      if (stop.raised() || !acceptor->is_open()) co_return;
      log_line("pipe accept: " + ec.message());
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    asio::co_spawn(ex, handle_conn(tunnel, std::move(sock)), log_failure);
  }
}

}  // namespace

Error serve_pipe(Tunnel& tunnel, StopSignal& stop) {
  std::string path = platform::control_channel_path();
  auto listener = platform::ControlListener::listen(path);
  if (!listener) return Error::New("канал управления: " + listener.error().String());

  auto io = std::make_shared<asio::io_context>(1);
  std::shared_ptr<Acceptor> acceptor;
  int fd = listener->release_handle();
  try {
    acceptor = std::make_shared<Acceptor>(*io, asio::local::stream_protocol(), fd);
  } catch (const std::exception& e) {
    ::close(fd);
    return Error::New(std::string("канал управления: ") + e.what());
  }

  std::promise<void> accepting_done;
  auto accepting = accepting_done.get_future();
  asio::co_spawn(*io, accept_loop(acceptor, tunnel, stop), [&accepting_done](std::exception_ptr e) {
    log_failure(e);
    accepting_done.set_value();
  });
  // The loop's thread lives on after a stop while open connections are served, and ends
  // with the last of them.
  std::thread([io] { io->run(); }).detach();

  stop.wait();
  asio::post(*io, [acceptor] {
    asio::error_code ignored;
    acceptor->close(ignored);
  });
  accepting.wait();
  // Let the loop's thread drop the acceptor, as it does every other use of it.
  asio::post(*io, [a = std::move(acceptor)] {});
  return {};
}

}  // namespace vexlo::shell
