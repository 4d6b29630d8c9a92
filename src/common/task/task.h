#pragma once
// Running a connection's tasks together.
#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/closable.h"
#include "common/result.h"

namespace vexlo::common::session {
class ConnectionContext;
}

namespace vexlo::common::task {

// A task: a coroutine factory. It must own what it uses (capture shared_ptrs by value).
using Task = std::function<asio::awaitable<Status>()>;

// Starts every task concurrently on the calling io thread and waits: returns the first task
// error as soon as one fails, "context canceled" when `ctx` (may be null) is cancelled first,
// and success when all tasks succeeded. On an early return the tasks still running are
// cancelled and joined first (see TaskGroup): none of them outlives the call.
asio::awaitable<Status> Run(std::shared_ptr<session::ConnectionContext> ctx, std::vector<Task> tasks);
// The same over coroutines already made: each must own what it uses (parameters by value).
// No factory stays behind, so a connection pays for none while it lasts.
asio::awaitable<Status> Run(std::shared_ptr<session::ConnectionContext> ctx, std::vector<asio::awaitable<Status>> tasks);
// The same with one more task, `here`, awaited in the caller's own coroutine rather than
// spawned: a connection that relays for hours keeps one spawned coroutine less. `here` cannot
// be cancelled like the others: when another task fails or `ctx` is cancelled while it runs,
// `interrupt` is called once, on this thread, and must make it end (by closing what it waits
// on); its outcome then no longer counts.
asio::awaitable<Status> Run(std::shared_ptr<session::ConnectionContext> ctx, std::vector<asio::awaitable<Status>> tasks,
                            asio::awaitable<Status> here, std::function<void()> interrupt);

// A task that runs f and then, only when f succeeded, g.
Task OnSuccess(Task f, Task g);
// A task that closes `c`.
Task Close(std::shared_ptr<Closable> c);

}  // namespace vexlo::common::task
