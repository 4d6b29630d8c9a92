/*
 * Remembers which process owns a connection endpoint for a fixed time, so repeated look-ups skip
 * the walk. Find builds a byte key, serves an unexpired entry under the mutex, otherwise runs the
 * lookup unlocked and stores a successful result; FindProcessCached shares one cache of 4096
 * entries kept two seconds.
 */
#include "platform/find_process.h"

namespace vexlo::platform {

ProcessCache::ProcessCache(Lookup lookup, Clock clock, std::chrono::steady_clock::duration keep, size_t max_entries)
    : lookup_(std::move(lookup)), clock_(std::move(clock)), keep_(keep), max_entries_(max_entries) {}

Result<ProcessInfo> ProcessCache::Find(common::net::Network network, const common::net::Address& ip, common::net::Port port) {
  // The key is one network byte, the raw address bytes, then the port high byte first: 7 bytes for
  // IPv4, 19 for IPv6.
  std::string key(1, static_cast<char>(network));
  auto b = ip.IP();
  key.append(reinterpret_cast<const char*>(b.data()), b.size());
  key.append({static_cast<char>(port >> 8), static_cast<char>(port & 0xff)});
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (clock_() < it->second.until) return it->second.info;
      entries_.erase(it);
    }
  }
  // The walk runs unlocked: concurrent look-ups of other connections do not wait for it.
  auto found = lookup_(network, ip, port);
  // Failures are not stored, so a failing endpoint is walked again on every call.
  if (!found) return found;
  std::lock_guard lock(mu_);
  auto now = clock_();
  // When full, expired entries go first, then the first entry in map order.
  if (entries_.size() >= max_entries_) std::erase_if(entries_, [&](const auto& e) { return e.second.until <= now; });
  if (entries_.size() >= max_entries_) entries_.erase(entries_.begin());
  entries_[key] = Entry{*found, now + keep_};
  return found;
}

size_t ProcessCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<ProcessInfo> FindProcessCached(common::net::Network network, const common::net::Address& ip, common::net::Port port) {
  static ProcessCache cache(&FindProcess, [] { return std::chrono::steady_clock::now(); }, std::chrono::seconds(2), 4096);
  return cache.Find(network, ip, port);
}

}  // namespace vexlo::platform
