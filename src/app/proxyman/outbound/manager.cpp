/*
 * Keeps the outbound handlers under one reader-writer lock: changes to the set (add, remove,
 * start, close) take it exclusively, and lookups share it. A second mutex guards a cache of Select
 * results keyed by the selectors. Each add or remove empties that cache. A handler added while the
 * manager runs is started at once; handlers added earlier are started by Start.
 */
#include "app/proxyman/outbound/manager.h"

#include <algorithm>

#include "common/errors/logging.h"
#include "common/errors/multi_error.h"
#include "common/errors/sentinels.h"

namespace vexlo::app::proxyman::outbound {

namespace {
constexpr std::string_view kPackage = "app/proxyman/outbound";
}  // namespace

Status Manager::AddHandler(const common::ValueContext&, std::shared_ptr<features::outbound::Handler> handler) {
  std::unique_lock lock(access_);
  {
    // Emptied while the exclusive lock is held, so a Select that fills the cache under the shared
    // lock cannot store a list built from the old set.
    std::lock_guard cache(cache_mu_);
    tags_cache_.clear();
  }
  // A handler refused for its tag must not become the default.
  if (auto err = handlers_.Add(kPackage, handler)) return err;
  // Only the first accepted handler becomes the default; later ones do not replace it unless
  // RemoveHandler has cleared it first.
  if (!default_handler_) default_handler_ = handler;
  if (running_) return handler->Start();
  return {};
}

std::shared_ptr<features::outbound::Handler> Manager::GetDefaultHandler() {
  std::shared_lock lock(access_);
  return default_handler_;
}

std::shared_ptr<features::outbound::Handler> Manager::GetHandler(std::string_view tag) {
  std::shared_lock lock(access_);
  return handlers_.Find(tag);
}

std::vector<std::shared_ptr<features::outbound::Handler>> Manager::ListHandlers(const common::ValueContext&) {
  std::shared_lock lock(access_);
  return handlers_.List();
}

Status Manager::RemoveHandler(const common::ValueContext& ctx, std::string_view tag) {
  if (tag.empty()) return common::errors::NotEnoughInformation();
  std::shared_ptr<features::outbound::Handler> removed;
  {
    std::unique_lock lock(access_);
    {
      std::lock_guard cache(cache_mu_);
      tags_cache_.clear();
    }
    removed = handlers_.Take(tag);
    // The default is dropped by comparing tags, so GetDefaultHandler returns null until the next
    // AddHandler.
    if (default_handler_ && default_handler_->Tag() == tag) default_handler_.reset();
  }
  // A removed handler is closed, so its protocol and multiplexed connections do not linger.
  if (removed)
    if (auto err = removed->Close()) common::errors::LogWarningInner(ctx, kPackage, err, "failed to close handler ", tag);
  return {};
}

std::vector<std::string> Manager::Select(const std::vector<std::string>& selectors) {
  std::string key;
  // The key joins the selectors with commas in their given order, e.g. {"a","b"} gives "a,b";
  // {"b","a"} gets its own entry.
  for (size_t i = 0; i < selectors.size(); ++i) {
    if (i) key += ',';
    key += selectors[i];
  }
  {
    std::lock_guard cache(cache_mu_);
    if (auto it = tags_cache_.find(key); it != tags_cache_.end()) return it->second;
  }
  std::vector<std::string> tags;
  {
    std::shared_lock lock(access_);
    for (const auto& h : handlers_.List()) {
      std::string tag = h->Tag();
      // Untagged handlers are never selected.
      if (tag.empty()) continue;
      for (const auto& s : selectors)
        if (tag.compare(0, s.size(), s) == 0) {
          tags.push_back(tag);
          break;
        }
    }
    std::sort(tags.begin(), tags.end());
    // The result is stored while the shared lock is still held, so no add or remove can empty the
    // cache between the scan and the store.
    std::lock_guard cache(cache_mu_);
    tags_cache_[key] = tags;
  }
  return tags;
}

Status Manager::Start() {
  std::unique_lock lock(access_);
  running_ = true;
  return handlers_.StartAll();
}

Status Manager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  return common::errors::Combine(handlers_.CloseAll());
}

}  // namespace vexlo::app::proxyman::outbound
