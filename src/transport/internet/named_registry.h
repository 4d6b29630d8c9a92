#pragma once
// A process-wide table from names to entries (config creators, dialers, listeners, security
// layers), filled at process start and only read afterwards.
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vexlo::transport::internet {

template <class T>
class NamedRegistry {
 public:
  // Fails with `duplicate` (error severity) when the name is taken.
  Status Add(std::string name, T entry, std::string duplicate) {
    if (entries_.count(name)) return Error::New("transport/internet", std::move(duplicate)).AtError();
    entries_.emplace(std::move(name), std::move(entry));
    return {};
  }
  // Null when absent.
  const T* Find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, T, std::less<>> entries_;
};

}  // namespace vexlo::transport::internet
