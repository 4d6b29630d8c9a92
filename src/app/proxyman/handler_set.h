#pragma once
// The handlers of a manager: tagged ones by tag, untagged ones in order of addition.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexlo::app::proxyman {

template <class Handler>
class HandlerSet {
 public:
  // A non-empty tag already present fails with "existing tag found: " + tag.
  Status Add(std::string_view package, std::shared_ptr<Handler> h) {
    std::string tag = h->Tag();
    if (tag.empty()) {
      untagged_.push_back(std::move(h));
      return {};
    }
    if (tagged_.count(tag)) return Error::New(package, "existing tag found: " + tag);
    tagged_.emplace(std::move(tag), std::move(h));
    return {};
  }
  std::shared_ptr<Handler> Find(std::string_view tag) const {
    auto it = tagged_.find(tag);
    return it == tagged_.end() ? nullptr : it->second;
  }
  // The handler with this tag, removed; null when there is none.
  std::shared_ptr<Handler> Take(std::string_view tag) {
    auto it = tagged_.find(tag);
    if (it == tagged_.end()) return nullptr;
    auto h = std::move(it->second);
    tagged_.erase(it);
    return h;
  }
  // Untagged handlers in order, then the tagged ones.
  std::vector<std::shared_ptr<Handler>> List() const {
    auto out = untagged_;
    for (const auto& [tag, h] : tagged_) out.push_back(h);
    return out;
  }
  // Starts the tagged handlers, then the untagged ones; stops at the first failure.
  Status StartAll() const {
    for (const auto& [tag, h] : tagged_)
      if (auto err = h->Start()) return err;
    for (const auto& h : untagged_)
      if (auto err = h->Start()) return err;
    return {};
  }
  // Closes every handler (tagged, then untagged) and returns each failure.
  std::vector<Error> CloseAll() const {
    std::vector<Error> errs;
    for (const auto& [tag, h] : tagged_)
      if (auto err = h->Close()) errs.push_back(std::move(err));
    for (const auto& h : untagged_)
      if (auto err = h->Close()) errs.push_back(std::move(err));
    return errs;
  }

 private:
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> tagged_;
  std::vector<std::shared_ptr<Handler>> untagged_;
};

}  // namespace vexlo::app::proxyman
