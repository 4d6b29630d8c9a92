#pragma once
// A bounded map from key to value, most recently used first, that also finds a key by its
// value. Putting a key beyond the capacity drops the least recently used entry. Not
// thread-safe: its owner locks.
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vexlo::app::dns::fakedns {

template <class K, class V, class KeyHash = std::hash<K>, class ValueHash = std::hash<V>>
class Lru {
 public:
  explicit Lru(size_t capacity) : capacity_(capacity) {}

  // The value of `key`, which becomes the most recently used.
  std::optional<V> Get(const K& key) {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    list_.splice(list_.begin(), list_, it->second);
    return it->second->second;
  }
  // The key bound to `value`, which becomes the most recently used.
  std::optional<K> GetKeyFromValue(const V& value) {
    auto it = by_value_.find(value);
    if (it == by_value_.end()) return std::nullopt;
    list_.splice(list_.begin(), list_, it->second);
    return it->second->first;
  }
  // As GetKeyFromValue, without changing the order.
  std::optional<K> PeekKeyFromValue(const V& value) const {
    auto it = by_value_.find(value);
    if (it == by_value_.end()) return std::nullopt;
    return it->second->first;
  }
  // Enters a key that is not in the table.
  void Put(K key, V value) {
    list_.emplace_front(std::move(key), std::move(value));
    by_key_[list_.front().first] = list_.begin();
    by_value_[list_.front().second] = list_.begin();
    if (list_.size() > capacity_) {
      by_key_.erase(list_.back().first);
      by_value_.erase(list_.back().second);
      list_.pop_back();
    }
  }
  size_t size() const { return list_.size(); }

 private:
  using Entries = std::list<std::pair<K, V>>;
  size_t capacity_;
  Entries list_;
  std::unordered_map<K, typename Entries::iterator, KeyHash> by_key_;
  std::unordered_map<V, typename Entries::iterator, ValueHash> by_value_;
};

}  // namespace vexlo::app::dns::fakedns
