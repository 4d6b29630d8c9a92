#pragma once
// An HTTP header map for requests the engine builds itself: one value per name, names
// compared without regard to ASCII letter case but kept as first written, members in the
// order they were added (so the request goes out in a stable order).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlo::common::utils {

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  HeaderMap() = default;
  HeaderMap(std::initializer_list<Entry> entries);

  // The value of `name`, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != npos; }
  // Replaces the value in place when `name` exists (keeping the name as first written),
  // else appends it.
  void set(std::string_view name, std::string_view value);
  // Appends `name` only when it is absent.
  void SetIfAbsent(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t find(std::string_view name) const;
  std::vector<Entry> entries_;
};

}  // namespace vexlo::common::utils
