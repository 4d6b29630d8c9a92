/*
 * Case-insensitive ASCII helpers and the operations of Header, which keeps its fields in one
 * vector in arrival order. Each lookup or removal scans that whole vector, comparing names with
 * EqualFold. RemoveHopByHopHeaders builds on Values and Del.
 */
#include "common/protocol/http/header.h"

namespace vexlo::common::protocol::http {

namespace {

// Only A to Z change, so every other byte, non-ASCII bytes included, compares exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Strips only spaces and tabs; CR, LF and other whitespace stay.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> Header::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.name, name)) out.emplace_back(f.value);
  return out;
}

// Example: with fields A:1, B:2, a:3, Set("A", "x") leaves A:x, B:2. The first match keeps its
// place and its name as written, and later matches are erased. For that reason i advances only
// when nothing was removed.
void Header::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (size_t i = 0; i < fields_.size();) {
    if (!EqualFold(fields_[i].name, name)) {
      ++i;
      continue;
    }
    if (!placed) {
      fields_[i].value = std::string(value);
      placed = true;
      ++i;
    } else {
      fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (!placed) Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back(HeaderField{std::string(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return EqualFold(f.name, name); });
}

void RemoveHopByHopHeaders(Header& h) {
  for (std::string_view name : {"Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers",
                                "Transfer-Encoding", "Upgrade"})
    h.Del(name);
  // The names are copied out before any Del, because Values returns views into fields that the
  // deletions erase. "keep-alive, , X-Foo" yields keep-alive and X-Foo; empty items are skipped.
  std::vector<std::string> named;
  for (std::string_view v : h.Values("Connection")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = TrimOWS(v.substr(0, comma));
      if (!item.empty()) named.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  h.Del("Connection");
  for (const auto& n : named) h.Del(n);
}

}  // namespace vexlo::common::protocol::http
