#include "app/proxyman/inbound/manager.h"

#include "common/errors/logging.h"
#include "common/errors/sentinels.h"

namespace vexlo::app::proxyman::inbound {

namespace {
constexpr std::string_view kPackage = "app/proxyman/inbound";
}  // namespace

Status Manager::AddHandler(const common::Context&, std::shared_ptr<features::inbound::Handler> handler) {
  std::unique_lock lock(access_);
  std::string tag = handler->Tag();
  if (!tag.empty()) {
    if (tagged_.count(tag)) return Error::New(kPackage, "existing tag found: " + tag);
    tagged_.emplace(tag, handler);
  } else {
    untagged_.push_back(handler);
  }
  if (running_) return handler->Start();
  return {};
}

Result<std::shared_ptr<features::inbound::Handler>> Manager::GetHandler(const common::Context&, std::string_view tag) {
  std::shared_lock lock(access_);
  auto it = tagged_.find(tag);
  if (it == tagged_.end()) return Error::New(kPackage, "handler not found: " + std::string(tag));
  return it->second;
}

std::vector<std::shared_ptr<features::inbound::Handler>> Manager::AllLocked() const {
  auto out = untagged_;
  for (const auto& [tag, h] : tagged_) out.push_back(h);
  return out;
}

std::vector<std::shared_ptr<features::inbound::Handler>> Manager::ListHandlers(const common::Context&) {
  std::shared_lock lock(access_);
  return AllLocked();
}

Status Manager::RemoveHandler(const common::Context& ctx, std::string_view tag) {
  if (tag.empty()) return errors::not_enough_information();
  std::shared_ptr<features::inbound::Handler> handler;
  {
    std::unique_lock lock(access_);
    auto it = tagged_.find(tag);
    if (it == tagged_.end()) return errors::not_enough_information();
    handler = std::move(it->second);
    tagged_.erase(it);
  }
  if (auto err = handler->Close()) errors::LogWarningInner(ctx, kPackage, err, "failed to close handler ", tag);
  return {};
}

Status Manager::Start() {
  std::unique_lock lock(access_);
  running_ = true;
  for (const auto& [tag, h] : tagged_)
    if (auto err = h->Start()) return err;
  for (const auto& h : untagged_)
    if (auto err = h->Start()) return err;
  return {};
}

Status Manager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  std::string texts;
  bool failed = false;
  auto close = [&](const std::shared_ptr<features::inbound::Handler>& h) {
    if (auto err = h->Close()) {
      failed = true;
      texts += err.String();
    }
  };
  for (const auto& [tag, h] : tagged_) close(h);
  for (const auto& h : untagged_) close(h);
  if (failed) return Error::New(kPackage, "failed to close all handlers").Base(Error::New(std::move(texts)));
  return {};
}

}  // namespace vexlo::app::proxyman::inbound
