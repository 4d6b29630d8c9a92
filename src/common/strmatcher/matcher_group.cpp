/*
 * Numbers patterns 1, 2, 3 … in the order they were added and files each one by type. Full
 * patterns go in a map keyed by their exact text. Domain patterns go in a tree of labels, read
 * from the last label back. Other types become separate matchers that are tried one by one. Match
 * gathers indexes from all three stores. IndexMatcherGroup chains whole groups and shifts each
 * group's indexes by the sizes of the groups before it.
 */
#include "common/strmatcher/matcher_group.h"

namespace vexlo::common::strmatcher {

Result<uint32_t> MatcherGroup::Add(Type type, std::string_view pattern) {
  // The index is only reserved here; count_ advances at the end, so a pattern that fails to build
  // uses up no number.
  uint32_t index = count_ + 1;
  if (type == Type::Full) {
    full_[std::string(pattern)].push_back(index);
  } else if (type == Type::Domain) {
    Node* node = &domains_;
    std::string_view rest = pattern;
    // "a.b.com" is stored along the path "com" → "b" → "a", and its index is kept at the node of
    // "a".
    while (!rest.empty()) {
      size_t dot = rest.rfind('.');
      std::string label(dot == std::string_view::npos ? rest : rest.substr(dot + 1));
      auto& child = node->children[label];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(0, dot);
    }
    node->values.push_back(index);
  } else {
    auto m = NewMatcher(type, pattern);
    if (!m) return m.error();
    others_.emplace_back(index, std::move(*m));
  }
  count_ = index;
  return index;
}

std::vector<uint32_t> MatcherGroup::Match(std::string_view text) const {
  std::vector<uint32_t> out;
  if (auto it = full_.find(std::string(text)); it != full_.end()) out = it->second;
  // Walk the labels from the last; collect every pattern on the way, the longest first.
  std::vector<const std::vector<uint32_t>*> found;
  const Node* node = &domains_;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t dot = rest.rfind('.');
    std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    auto it = node->children.find(std::string(label));
    // A missing label ends the walk: no deeper domain pattern can share this suffix.
    if (it == node->children.end()) break;
    node = it->second.get();
    if (!node->values.empty()) found.push_back(&node->values);
    if (dot == std::string_view::npos) break;
    rest = rest.substr(0, dot);
  }
  // found runs from the shortest domain to the longest, so reading it backwards gives the longest
  // first: for "x.b.com" with "com" = 1 and "b.com" = 2 this yields 2, then 1.
  for (auto v = found.rbegin(); v != found.rend(); ++v) out.insert(out.end(), (*v)->begin(), (*v)->end());
  for (const auto& [index, m] : others_)
    if (m->Match(text)) out.push_back(index);
  return out;
}

std::vector<uint32_t> IndexMatcherGroup::Match(std::string_view text) const {
  uint32_t offset = 0;
  for (const auto& g : groups_) {
    auto found = g->Match(text);
    if (!found.empty()) {
      // With group sizes 3 and 2, index 1 from the second group becomes 4.
      for (auto& i : found) i += offset;
      return found;
    }
    // Offsets grow by each group's Size, not by the number of indexes it found.
    offset += static_cast<uint32_t>(g->Size());
  }
  return {};
}

size_t IndexMatcherGroup::Size() const {
  size_t n = 0;
  for (const auto& g : groups_) n += g->Size();
  return n;
}

}  // namespace vexlo::common::strmatcher
