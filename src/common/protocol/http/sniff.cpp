#include "common/protocol/http/sniff.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "common/errors/sentinels.h"
#include "common/protocol/http/head_parser.h"
#include "common/protocol/http/header.h"

namespace vexlo::common::protocol::http {

namespace {

constexpr std::string_view kPackage = "common/protocol/http";

bool iequals(std::string_view a, std::string_view b) { return EqualFold(a, b); }
std::string to_lower(std::string_view s) { return ToLowerASCII(s); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The printed form of an address given as text: brackets around IPv6 removed, IP text
// normalised, anything else kept as a domain exactly as written.
std::string address_text(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (!s.empty() && (!is_alnum(s.front()) || !is_alnum(s.back()))) s = trim(s);
  if (s.size() < INET6_ADDRSTRLEN) {
    char z[INET6_ADDRSTRLEN];
    if (!s.empty()) std::memcpy(z, s.data(), s.size());
    z[s.size()] = 0;
    char out[INET6_ADDRSTRLEN];
    unsigned char v4[4];
    if (inet_pton(AF_INET, z, v4) == 1) {
      if (inet_ntop(AF_INET, v4, out, sizeof out)) return out;
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, z, v6) == 1) {
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(v6, kMapped, sizeof kMapped) == 0) {
        if (inet_ntop(AF_INET, v6 + 12, out, sizeof out)) return out;
      } else if (inet_ntop(AF_INET6, v6, out, sizeof out)) {
        return "[" + std::string(out) + "]";
      }
    }
  }
  return std::string(s);
}

enum class Split { ok, missing_port, bad };

// Splits "host:port" or "[host]:port". `missing_port` when the text carries no port at all.
Split split_host_port(std::string_view s, std::string_view& host, std::string_view& port, std::string& why) {
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) {
      why = "missing ']' in address";
      return Split::bad;
    }
    if (end + 1 == s.size()) return Split::missing_port;
    if (s[end + 1] != ':') {
      why = "unexpected text after ']' in address";
      return Split::bad;
    }
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
  } else {
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return Split::missing_port;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      why = "too many colons in address";
      return Split::bad;
    }
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
    why = "unexpected bracket in address";
    return Split::bad;
  }
  return Split::ok;
}

// Calls fn(line) for every complete line (without its line end) after the first line, up to
// the end of the header block. Returns true when the empty line ending the block was seen.
// A last piece without its line feed is not visited.
template <class Fn>
bool for_each_header_line(std::string_view text, Fn&& fn) {
  HeadLines lines(HeadLines::Options{.max_size = text.size() + 1});
  std::string_view line;
  if (lines.NextLine(text, line) != HeadLines::kLine) return false;
  while (true) {
    switch (lines.NextLine(text, line)) {
      case HeadLines::kEnd:
        return true;
      case HeadLines::kLine:
        if (!fn(line)) return false;
        break;
      default:
        return false;
    }
  }
}

}  // namespace

const Error& not_an_http_method() {
  static const Error e = Error::New(kPackage, "not an HTTP method");
  return e;
}

Result<HostPort> ParseHost(std::string_view text, uint16_t default_port) {
  std::string_view host, port;
  std::string why;
  switch (split_host_port(text, host, port, why)) {
    case Split::missing_port:
      return HostPort{address_text(text), default_port};
    case Split::bad:
      return Error::New(kPackage, "address " + std::string(text) + ": " + why);
    case Split::ok:
      break;
  }
  uint16_t p = default_port;
  if (!port.empty()) {
    uint32_t v = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || (v = v * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
        return Error::New(kPackage, "invalid port: " + std::string(port));
      }
    }
    p = static_cast<uint16_t>(v);
  }
  return HostPort{address_text(host), p};
}

Result<SniffResult> SniffHTTP(std::span<const uint8_t> payload, Attributes* attributes) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());

  static constexpr std::array<std::string_view, 7> kMethods = {"get", "post", "head", "put",
                                                               "delete", "options", "connect"};
  bool method = false;
  for (std::string_view m : kMethods) {
    if (text.size() < m.size()) return errors::not_enough_information();
    if (iequals(text.substr(0, m.size()), m)) {
      method = true;
      break;
    }
  }
  if (!method) return not_an_http_method();

  std::string host;
  bool found = false;
  Error failure;
  bool block_complete = for_each_header_line(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    if (!iequals(line.substr(0, colon), "host")) return true;
    auto parsed = ParseHost(to_lower(trim(line.substr(colon + 1))), 80);
    if (!parsed) {
      failure = parsed.error();
      return false;
    }
    host = std::move(parsed->host);
    found = true;
    return true;
  });
  if (failure) return failure;

  if (attributes && attributes->empty() && (found || block_complete)) {
    for_each_header_line(text, [&](std::string_view line) {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos)
        (*attributes)[to_lower(line.substr(0, colon))] = std::string(trim(line.substr(colon + 1)));
      return true;
    });
    std::string_view first = text.substr(0, text.find('\n'));
    size_t s1 = first.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
    if (s2 != std::string_view::npos && first.find(' ', s2 + 1) == std::string_view::npos) {
      (*attributes)[":method"] = std::string(first.substr(0, s1));
      (*attributes)[":path"] = std::string(first.substr(s1 + 1, s2 - s1 - 1));
    }
  }

  if (!found) return errors::not_enough_information();
  return SniffResult{"http1", std::move(host)};
}

}  // namespace vexlo::common::protocol::http
