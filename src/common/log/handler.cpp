/*
 * Keeps the process-wide log handler state: a replaceable base handler plus a stack of installed
 * handlers, the last installed one being in charge. Record copies the pointer to the handler in
 * charge under a shared lock and calls Handle outside it, so a handler uninstalled meanwhile stays
 * alive until that call ends. Registering, installing and uninstalling take the lock exclusively
 * and refresh two atomics, so Wanted and AccessWanted answer without locking.
 */
#include "common/log/handler.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/log/access.h"
#include "common/log/writer.h"

namespace vexlo::common::log {

namespace {

struct State {
  std::shared_mutex mu;
  // Until RegisterHandler runs, messages go to a GeneralWriter over the console target.
  std::shared_ptr<Handler> base = std::make_shared<GeneralWriter>(ConsoleTarget());
  struct Installed {
    HandlerToken token;
    std::shared_ptr<Handler> handler;
    bool access;  // writes access messages
  };
  std::vector<Installed> installed;
  // Tokens start at 1 and only increase, so a token is never handed out twice.
  HandlerToken next = 1;
  // The MostVerbose of the handler in charge, kept current under `mu`.
  std::atomic<int> verbose{static_cast<int>(Severity::Debug)};
  std::atomic<bool> access{true};

  // Must be called with `mu` held exclusively. A null handler in charge yields Severity::Unknown
  // and turns access messages off. With only the base handler installed, access follows whether
  // the base is non-null.
  void UpdateVerbose() {
    const auto& top = installed.empty() ? base : installed.back().handler;
    verbose.store(static_cast<int>(top ? top->MostVerbose() : Severity::Unknown), std::memory_order_relaxed);
    access.store(top && (installed.empty() || installed.back().access), std::memory_order_relaxed);
  }
};

State& state() {
  // Never destroyed: messages may be recorded while other statics are torn down.
  static State* s = new State;
  return *s;
}

}  // namespace

void Record(const Message& msg) {
  std::shared_ptr<Handler> h;
  {
    auto& s = state();
    std::shared_lock lock(s.mu);
    h = s.installed.empty() ? s.base : s.installed.back().handler;
  }
  // Called outside the lock so a slow handler does not block installs or other recorders.
  if (h) h->Handle(msg);
}

// Passes when the severity's numeric value is at most the MostVerbose of the handler in charge.
bool Wanted(Severity s) { return static_cast<int>(s) <= state().verbose.load(std::memory_order_relaxed); }

bool AccessWanted() { return state().access.load(std::memory_order_relaxed); }

void RegisterHandler(std::shared_ptr<Handler> handler) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  // After the swap, `handler` holds the old base and is destroyed when the function returns.
  s.base.swap(handler);
  s.UpdateVerbose();
  // The old handler is released outside the lock: its destructor may take time.
  lock.unlock();
}

HandlerToken InstallHandler(std::shared_ptr<Handler> handler) { return InstallHandler(std::move(handler), true); }

HandlerToken InstallHandler(std::shared_ptr<Handler> handler, bool access) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  HandlerToken t = s.next++;
  // The newest handler goes to the back, where Record and UpdateVerbose look for the handler in
  // charge.
  s.installed.push_back({t, std::move(handler), access});
  s.UpdateVerbose();
  return t;
}

// An unknown token is ignored. Removing a handler that is not on top still recomputes, leaving the
// handler in charge unchanged.
void UninstallHandler(HandlerToken token) {
  std::shared_ptr<Handler> removed;
  auto& s = state();
  std::unique_lock lock(s.mu);
  for (auto it = s.installed.begin(); it != s.installed.end(); ++it) {
    if (it->token == token) {
      removed = std::move(it->handler);
      s.installed.erase(it);
      s.UpdateVerbose();
      break;
    }
  }
  // `removed` outlives the lock, so the handler's destructor runs unlocked on return.
  lock.unlock();
}

}  // namespace vexlo::common::log
