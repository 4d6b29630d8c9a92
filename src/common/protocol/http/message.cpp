#include "common/protocol/http/message.h"

#include <charconv>

namespace vexlo::common::protocol::http {

namespace {

constexpr std::string_view kPackage = "common/protocol/http";

Error invalid(std::string text) { return Error::New(kPackage, std::move(text)); }

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

// Visible characters, spaces, tabs and obs-text; no other control characters.
bool is_field_value(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The head's lines (without line ends) up to the empty line. Returns kNeedMore / kInvalid /
// kDone with `consumed` covering the empty line.
template <class Fn>
HeadParse split_head(std::span<const uint8_t> data, bool skip_leading_empty, Fn&& on_line) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  HeadParse r;
  size_t pos = 0;
  if (skip_leading_empty) {
    while (true) {
      if (pos < text.size() && text[pos] == '\n') {
        ++pos;
      } else if (pos + 1 < text.size() && text[pos] == '\r' && text[pos + 1] == '\n') {
        pos += 2;
      } else {
        break;
      }
      if (pos > kMaxHeadSize) break;
    }
  }
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos || nl >= kMaxHeadSize) {
      if (text.size() >= kMaxHeadSize) {
        r.status = HeadParse::kInvalid;
        r.error = invalid("message head too large");
      }
      return r;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty() && !first) {
      r.status = HeadParse::kDone;
      r.consumed = pos;
      return r;
    }
    if (Error err = on_line(line, first)) {
      r.status = HeadParse::kInvalid;
      r.error = std::move(err);
      return r;
    }
    first = false;
  }
}

// Adds one header line (or a folded continuation) to `h`.
Error add_field_line(Header& h, std::string_view line, std::string& pending_name, std::string& pending_value,
                     bool& have_pending) {
  auto flush = [&]() -> Error {
    if (!have_pending) return {};
    std::string_view v = TrimOWS(pending_value);
    if (!is_field_value(v)) return invalid("malformed value of header field " + pending_name);
    h.Add(pending_name, v);
    have_pending = false;
    return {};
  };
  if (line.empty()) return flush();
  if (line.front() == ' ' || line.front() == '\t') {
    if (!have_pending) return invalid("malformed header continuation");
    pending_value += ' ';
    pending_value += TrimOWS(line);
    return {};
  }
  if (Error err = flush()) return err;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return invalid("malformed header line: no colon");
  std::string_view name = line.substr(0, colon);
  if (!is_token(name)) return invalid("malformed header field name");
  pending_name = std::string(name);
  pending_value = std::string(line.substr(colon + 1));
  have_pending = true;
  return {};
}

bool parse_version(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return major == 1;
}

template <class Head, class FirstLine>
HeadParse parse_head(std::span<const uint8_t> data, Head& out, bool skip_leading_empty, FirstLine&& first_line) {
  std::string name, value;
  bool have = false;
  HeadParse r = split_head(data, skip_leading_empty, [&](std::string_view line, bool first) -> Error {
    if (first) return first_line(line);
    return add_field_line(out.header, line, name, value, have);
  });
  if (r.status == HeadParse::kDone) {
    if (Error err = add_field_line(out.header, {}, name, value, have)) {
      r.status = HeadParse::kInvalid;
      r.error = std::move(err);
    }
  }
  return r;
}

}  // namespace

std::string URL::RequestURI() const { return path.empty() ? std::string("/") : path; }

std::string URL::Redacted() const {
  if (scheme.empty()) return host.empty() ? path : host + path;
  return scheme + "://" + host + path;
}

Result<URL> ParseRequestTarget(std::string_view method, std::string_view target) {
  URL u;
  if (target.empty()) return invalid("empty request target");
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return invalid("malformed request target");
  auto drop_fragment = [](std::string_view s) { return s.substr(0, s.find('#')); };
  if (target.front() == '/' || target == "*") {
    u.path = std::string(drop_fragment(target));
    return u;
  }
  if (EqualFold(method, "CONNECT")) {
    if (target.find_first_of("/?#@") != std::string_view::npos) return invalid("malformed CONNECT target");
    u.host = std::string(target);
    return u;
  }
  size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid("malformed request target");
  std::string_view scheme = target.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return invalid("malformed URL scheme");
  }
  std::string_view rest = drop_fragment(target.substr(sep + 3));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  u.scheme = std::string(scheme);
  u.host = std::string(authority);
  if (end != std::string_view::npos) {
    std::string_view path = rest.substr(end);
    u.path = path.front() == '?' ? "/" + std::string(path) : std::string(path);
  }
  return u;
}

HeadParse ParseRequestHead(std::span<const uint8_t> data, RequestHead& out) {
  out = RequestHead{};
  return parse_head(data, out, true, [&](std::string_view line) -> Error {
    size_t s1 = line.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos || line.find(' ', s2 + 1) != std::string_view::npos)
      return invalid("malformed HTTP request line");
    std::string_view method = line.substr(0, s1);
    std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
    if (!is_token(method)) return invalid("malformed HTTP method");
    if (!parse_version(line.substr(s2 + 1), out.major, out.minor)) return invalid("malformed HTTP version");
    auto url = ParseRequestTarget(method, target);
    if (!url) return url.error();
    out.method = std::string(method);
    out.target = std::string(target);
    out.url = std::move(*url);
    return {};
  });
}

HeadParse ParseResponseHead(std::span<const uint8_t> data, ResponseHead& out) {
  out = ResponseHead{};
  return parse_head(data, out, false, [&](std::string_view line) -> Error {
    size_t s1 = line.find(' ');
    if (s1 == std::string_view::npos || !parse_version(line.substr(0, s1), out.major, out.minor))
      return invalid("malformed HTTP version");
    std::string_view rest = line.substr(s1 + 1);
    std::string_view code = rest.substr(0, rest.find(' '));
    if (code.size() != 3) return invalid("malformed HTTP status code");
    int status = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
    if (ec != std::errc() || p != code.data() + code.size() || status < 100) return invalid("malformed HTTP status code");
    out.status = status;
    out.reason = code.size() < rest.size() ? std::string(rest.substr(4)) : std::string();
    if (!is_field_value(out.reason)) return invalid("malformed HTTP reason phrase");
    return {};
  });
}

std::string WriteRequestHead(std::string_view method, std::string_view target, std::string_view host,
                             const Header& header) {
  std::string out;
  out.reserve(256);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!host.empty()) out.append("Host: ").append(host).append("\r\n");
  for (const auto& f : header.Fields()) {
    if (EqualFold(f.name, "Host")) continue;
    out.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

std::string WriteResponseHead(const ResponseHead& head) {
  std::string out;
  out.reserve(256);
  out.append("HTTP/")
      .append(std::to_string(head.major))
      .append(".")
      .append(std::to_string(head.minor))
      .append(" ")
      .append(std::to_string(head.status))
      .append(" ")
      .append(head.reason)
      .append("\r\n");
  for (const auto& f : head.header.Fields()) out.append(f.name).append(": ").append(f.value).append("\r\n");
  out.append("\r\n");
  return out;
}

}  // namespace vexlo::common::protocol::http
