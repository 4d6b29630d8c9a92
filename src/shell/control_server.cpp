#include "shell/control_server.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <array>
#include <exception>
#include <fcntl.h>
#include <future>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/task/blocking_pool.h"
#include "platform/control_listener.h"
#include "platform/paths.h"
#include "shell/handler.h"
#include "shell/process_log.h"
#include "shell/request.h"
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

std::string ErrorReply(const char* text) {
  Response r;
  r.error = text;
  return EncodeResponse(r);
}

// One client's place in the table. Idle: connected with nothing of a request received and
// no reply owed, so closing it loses nothing.
struct Slot {
  uint32_t uid = 0;
  std::shared_ptr<asio::local::stream_protocol::socket> sock;
  bool idle = false;
  uint64_t idle_since = 0;  // the server's idle count when it fell idle
};

// Everything the connections share. Owned by the loop's thread and by every connection, so
// it (and the tunnel) lives until the last connection has gone.
struct Server {
  Server(std::shared_ptr<Tunnel> t, ServeLimits l)
      : tunnel(std::move(t)), limits(std::move(l)), pool(limits.threads, limits.queue) {
    if (!limits.respond) {
      limits.respond = [t = tunnel](std::string_view line, uint32_t uid) { return ReplyToLine(*t, line, uid); };
    }
  }
  asio::io_context io{1};
  std::shared_ptr<Tunnel> tunnel;
  ServeLimits limits;
  // The clients that hold a slot, and a count that orders the moments they fell idle.
  // Touched on the loop's thread only.
  std::vector<std::shared_ptr<Slot>> slots;
  uint64_t idle_count = 0;
  // Last member: its threads are joined before anything they use goes.
  common::task::BlockingPool pool;
};

// Runs `line` on the request pool and resumes the caller on its executor with the reply, or
// with nothing when the pool is full. A request that takes long (connect, or status while a
// teardown runs) holds up its own connection only.
// (Not a coroutine itself: the work travels inside the initiation, never as a coroutine
// parameter.)
awaitable<std::optional<std::string>> OnPool(Server& srv, std::string line, uint32_t uid) {
  auto initiate = [&srv, line = std::move(line), uid](auto handler) mutable {
    using Handler = decltype(handler);
    struct Job {
      Handler handler;
      std::string line;
      std::optional<std::string> reply;
    };
    auto ex = asio::get_associated_executor(handler);
    auto job = std::make_shared<Job>(Job{std::move(handler), std::move(line), std::nullopt});
    auto finish = [ex, job]() mutable {
      asio::post(ex, [job]() mutable { std::move(job->handler)(std::move(job->reply)); });
    };
    // The guard keeps the loop running while the job is away; the respond function is the
    // server's, which outlives the loop.
    std::function<void()> work = [job, finish, uid, respond = &srv.limits.respond,
                                  guard = asio::make_work_guard(ex)]() mutable {
      try {
        job->reply = (*respond)(job->line, uid);
      } catch (const std::exception& e) {
        LogLine(std::string("pipe: ") + e.what());
        job->reply = ErrorReply("internal error");
      } catch (...) {
        job->reply = ErrorReply("internal error");
      }
      finish();
    };
    if (!srv.pool.TryPost(work)) finish();  // job->reply stays empty: busy
  };
  return asio::async_initiate<decltype(use_awaitable), void(std::optional<std::string>)>(std::move(initiate),
                                                                                          use_awaitable);
}

// A short line to a client that is about to be dropped: never waits, may be lost.
void SendAndForget(int fd, const std::string& line) {
  (void)::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Serves one client: each line in, one reply line out, strictly in turn. A line must be whole
// within the line time of its first byte, and a reply taken within the same time.
awaitable<void> HandleConn(std::shared_ptr<Server> srv, std::shared_ptr<Slot> slot) {
  const ServeLimits& lim = srv->limits;
  std::shared_ptr<Socket> sock = slot->sock;
  const uint32_t uid = slot->uid;
  asio::steady_timer deadline(sock->get_executor());
  auto expired = std::make_shared<bool>(false);
  auto arm = [&] {
    deadline.expires_after(lim.line_time);
    deadline.async_wait([sock, expired](const asio::error_code& ec) {
      if (ec) return;
      *expired = true;
      asio::error_code ignored;
      sock->cancel(ignored);
    });
  };
  std::string buf;  // received bytes not answered yet
  size_t scanned = 0;  // bytes of `buf` known to hold no line feed
  std::array<char, 4096> chunk;
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      scanned = buf.size();
      if (buf.size() > lim.max_line) {
        // Longer than any request may be: refuse it and drop the client.
        SendAndForget(sock->native_handle(), BadJsonReply());
        break;
      }
      if (buf.empty()) {
        slot->idle = true;
        slot->idle_since = ++srv->idle_count;
      }
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), use_tuple);
      slot->idle = false;
      // The client left, the connection broke, the line took too long, or the slot went to
      // a newcomer; a last line without a line feed goes unanswered.
      if (ec || *expired) break;
      if (buf.empty()) arm();
      buf.append(chunk.data(), n);
      continue;
    }
    deadline.cancel();
    if (nl > lim.max_line) {
      SendAndForget(sock->native_handle(), BadJsonReply());
      break;
    }
    std::string line = buf.substr(0, nl + 1);
    buf.erase(0, nl + 1);
    scanned = 0;
    // (No temporaries with owned state inside a co_await expression: g++ 12 may destroy them
    // twice.)
    auto pending = OnPool(*srv, std::move(line), uid);
    std::optional<std::string> done = co_await std::move(pending);
    std::string reply = done ? std::move(*done) : ErrorReply("busy");
    arm();
    // A failed write is ignored: the next read then normally fails too.
    co_await asio::async_write(*sock, asio::buffer(reply), use_tuple);
    if (*expired) break;
    deadline.cancel();
    // Bytes of the next line already here: its time runs from now.
    if (!buf.empty()) arm();
  }
  deadline.cancel();
  asio::error_code ignored;
  sock->shutdown(Socket::shutdown_both, ignored);
  sock->close(ignored);
}

void LogFailure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    LogLine(std::string("pipe: ") + x.what());
  } catch (...) {
    LogLine("pipe: unknown failure");
  }
}

void Release(Server& srv, const std::shared_ptr<Slot>& slot) {
  auto it = std::find(srv.slots.begin(), srv.slots.end(), slot);
  if (it != srv.slots.end()) srv.slots.erase(it);
}

// The slot a newcomer may take when every slot is held: an idle client of the user who holds
// the most slots, the one idle longest among them. A user with a single long-lived connection
// (the desktop application) is thus never the one closed while another user floods the
// table, and nobody loses a request in flight. Null when no client is idle.
std::shared_ptr<Slot> SlotToFree(const Server& srv) {
  std::shared_ptr<Slot> best;
  size_t best_held = 0;
  for (const auto& s : srv.slots) {
    if (!s->idle) continue;
    size_t held = std::count_if(srv.slots.begin(), srv.slots.end(), [&](const auto& o) { return o->uid == s->uid; });
    if (!best || held > best_held || (held == best_held && s->idle_since < best->idle_since)) {
      best = s;
      best_held = held;
    }
  }
  return best;
}

uint32_t PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return static_cast<uint32_t>(-1);
  return cred.uid;
}

awaitable<void> AcceptLoop(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<Server> srv, StopSignal& stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, sock] = co_await acceptor->async_accept(use_tuple);
    if (ec) {
      if (stop.raised() || !acceptor->is_open()) co_return;
      LogLine("pipe accept: " + ec.message());
      pause.expires_after(kAcceptRetryPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    if (srv->slots.size() >= srv->limits.max_clients) {
      auto freed = SlotToFree(*srv);
      if (!freed) {
        SendAndForget(sock.native_handle(), ErrorReply("too many clients"));
        asio::error_code ignored;
        sock.close(ignored);
        continue;
      }
      // Its task sees the connection end at its pending read and leaves.
      Release(*srv, freed);
      asio::error_code ignored;
      freed->sock->shutdown(Socket::shutdown_both, ignored);
    }
    // A client that cannot be given a task (out of memory) is dropped; the service goes on.
    std::shared_ptr<Slot> slot;
    try {
      slot = std::make_shared<Slot>();
      slot->uid = PeerUid(sock.native_handle());
      slot->sock = std::make_shared<Socket>(std::move(sock));
      srv->slots.push_back(slot);
      asio::co_spawn(ex, HandleConn(srv, slot), [srv, slot](std::exception_ptr e) {
        Release(*srv, slot);
        LogFailure(e);
      });
    } catch (const std::exception& e) {
      if (slot) Release(*srv, slot);
      LogLine(std::string("pipe: ") + e.what());
    }
  }
}

}  // namespace

Error ServePipe(std::shared_ptr<Tunnel> tunnel, StopSignal& stop, ServeLimits limits) {
  std::string path = platform::ControlChannelPath();
  auto listener = platform::ListenControlChannel(path);
  if (!listener) return Error::New("канал управления: " + listener.error().String());

  auto srv = std::make_shared<Server>(std::move(tunnel), std::move(limits));
  std::shared_ptr<Acceptor> acceptor;
  int fd = listener->ReleaseHandle();
  try {
    acceptor = std::make_shared<Acceptor>(srv->io, asio::local::stream_protocol(), fd);
  } catch (const std::exception& e) {
    ::close(fd);
    return Error::New(std::string("канал управления: ") + e.what());
  }

  std::promise<void> accepting_done;
  auto accepting = accepting_done.get_future();
  asio::co_spawn(srv->io, AcceptLoop(acceptor, srv, stop), [&accepting_done](std::exception_ptr e) {
    LogFailure(e);
    accepting_done.set_value();
  });
  // The loop's thread lives on after a stop while open connections are served, and ends
  // with the last of them.
  try {
    std::thread([srv] { srv->io.run(); }).detach();
  } catch (const std::exception& e) {
    return Error::New(std::string("канал управления: ") + e.what());
  }

  stop.wait();
  asio::post(srv->io, [acceptor] {
    asio::error_code ignored;
    acceptor->close(ignored);
  });
  accepting.wait();
  // Let the loop's thread drop the acceptor, as it does every other use of it.
  asio::post(srv->io, [a = std::move(acceptor)] {});
  return {};
}

}  // namespace vexlo::shell
