#pragma once
// HTTP/1.1 header fields as a proxy relays them: every field kept in arrival order with its
// name as written (names compare without regard to ASCII case), repeated fields kept apart.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::common::protocol::http {

struct HeaderField {
  std::string name;
  std::string value;
};

class Header {
 public:
  // The first value of `name`, or nothing.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every field of `name` by one field with `value` (at the first one's place, or at
  // the end).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<HeaderField>& Fields() const { return fields_; }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<HeaderField> fields_;
};

// Deletes the hop-by-hop fields ("Proxy-Connection", "Proxy-Authenticate",
// "Proxy-Authorization", "TE", "Trailers", "Transfer-Encoding", "Upgrade"), then
// "Connection" and every field named in its comma-separated values.
void RemoveHopByHopHeaders(Header& h);

// ASCII helpers shared by the HTTP code.
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);
std::string_view TrimOWS(std::string_view s);

}  // namespace vexlo::common::protocol::http
