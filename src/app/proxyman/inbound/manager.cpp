/*
 * Keeps an instance's inbound handlers in a handler set guarded by a reader-writer lock, along
 * with a running flag. Lookups and listings take the shared lock. Adding, starting and closing
 * take the exclusive lock, so a handler added around Start either is started by StartAll or sees
 * the flag already set and starts itself.
 */
#include "app/proxyman/inbound/manager.h"

#include "common/errors/logging.h"
#include "common/errors/multi_error.h"
#include "common/errors/sentinels.h"

namespace vexlo::app::proxyman::inbound {

namespace {
constexpr std::string_view kPackage = "app/proxyman/inbound";
}  // namespace

Status Manager::AddHandler(const common::ValueContext&, std::shared_ptr<features::inbound::Handler> handler) {
  std::unique_lock lock(access_);
  if (auto err = handlers_.Add(kPackage, handler)) return err;
  if (running_) return handler->Start();
  return {};
}

Result<std::shared_ptr<features::inbound::Handler>> Manager::GetHandler(const common::ValueContext&, std::string_view tag) {
  std::shared_lock lock(access_);
  if (auto h = handlers_.Find(tag)) return h;
  return Error::New(kPackage, "handler not found: " + std::string(tag));
}

std::vector<std::shared_ptr<features::inbound::Handler>> Manager::ListHandlers(const common::ValueContext&) {
  std::shared_lock lock(access_);
  return handlers_.List();
}

Status Manager::RemoveHandler(const common::ValueContext& ctx, std::string_view tag) {
  if (tag.empty()) return common::errors::NotEnoughInformation();
  std::shared_ptr<features::inbound::Handler> handler;
  {
    std::unique_lock lock(access_);
    handler = handlers_.Take(tag);
  }
  // Take runs under the lock, but Close runs after the lock is released, so a slow close does not
  // block other callers. An empty tag and an unknown tag give the same error, and a close failure
  // is only logged.
  if (!handler) return common::errors::NotEnoughInformation();
  if (auto err = handler->Close()) common::errors::LogWarningInner(ctx, kPackage, err, "failed to close handler ", tag);
  return {};
}

Status Manager::Start() {
  std::unique_lock lock(access_);
  running_ = true;
  return handlers_.StartAll();
}

Status Manager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  if (Error all = common::errors::Concatenated(handlers_.CloseAll()))
    return Error::New(kPackage, "failed to close all handlers").Base(all);
  return {};
}

}  // namespace vexlo::app::proxyman::inbound
