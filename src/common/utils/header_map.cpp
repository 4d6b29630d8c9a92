/*
 * Backs HeaderMap with a vector of name/value pairs that is searched linearly. find returns the
 * index of the first name equal to the query, ignoring ASCII case, and get, set, SetIfAbsent and
 * remove all go through it. Because entries arrive only through set or SetIfAbsent, each name
 * appears at most once, in the order it was first added.
 */
#include "common/utils/header_map.h"

namespace vexlo::common::utils {

namespace {

// Folds only 'A' to 'Z'; every other byte, non-ASCII included, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

HeaderMap::HeaderMap(std::initializer_list<Entry> entries) {
  // Goes through set, so {"Accept","a"},{"accept","b"} leaves one entry named "Accept" with value
  // "b".
  for (const auto& [k, v] : entries) set(k, v);
}

size_t HeaderMap::find(std::string_view name) const {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (iequals(entries_[i].first, name)) return i;
  return npos;
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  size_t i = find(name);
  if (i == npos) return std::nullopt;
  return entries_[i].second;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  size_t i = find(name);
  if (i == npos)
    entries_.emplace_back(std::string(name), std::string(value));
  else
    entries_[i].second.assign(value);
}

void HeaderMap::SetIfAbsent(std::string_view name, std::string_view value) {
  if (find(name) == npos) entries_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::remove(std::string_view name) {
  size_t i = find(name);
  // Erasing shifts the later entries down, so the rest keep their order.
  if (i != npos) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace vexlo::common::utils
