/*
 * Takes request-targets apart into URL and writes request and status heads. The two parse
 * functions are one-shot wrappers: each runs a fresh HeadParser over all the bytes given and moves
 * its result out. So every call rescans from the start, unlike one HeadParser fed as bytes arrive.
 */
#include "common/protocol/http/message.h"

#include "common/protocol/http/head_parser.h"

namespace vexlo::common::protocol::http {

namespace {

constexpr std::string_view kPackage = "common/protocol/http";

Error invalid(std::string text) { return Error::New(kPackage, std::move(text)); }

}  // namespace

std::string URL::RequestURI() const { return path.empty() ? std::string("/") : path; }

std::string URL::Redacted() const {
  // Origin and CONNECT targets have no scheme: an origin target yields its path and a CONNECT
  // target its host. Userinfo is never included.
  if (scheme.empty()) return host.empty() ? path : host + path;
  return scheme + "://" + host + path;
}

Result<URL> ParseRequestTarget(std::string_view method, std::string_view target) {
  URL u;
  if (target.empty()) return invalid("empty request target");
  // Rejects controls, space and DEL anywhere, so a target can never hold the separators of the
  // request line.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return invalid("malformed request target");
  auto drop_fragment = [](std::string_view s) { return s.substr(0, s.find('#')); };
  if (target.front() == '/' || target == "*") {
    u.path = std::string(drop_fragment(target));
    return u;
  }
  if (EqualFold(method, "CONNECT")) {
    // An authority carrying a path, query, fragment or userinfo is refused rather than split.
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
    // The first scheme character must be a letter; later ones may also be digits, "+", "-" or ".".
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
      return invalid("malformed URL scheme");
  }
  std::string_view rest = drop_fragment(target.substr(sep + 3));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // The last "@" splits userinfo from host, so "a@b@h" gives userinfo "a@b" and host "h".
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
  HeadParser p(HeadParser::Kind::kRequest);
  HeadParse r = p.Feed(data);
  out = std::move(p.request());
  return r;
}

HeadParse ParseResponseHead(std::span<const uint8_t> data, ResponseHead& out) {
  HeadParser p(HeadParser::Kind::kResponse);
  HeadParse r = p.Feed(data);
  out = std::move(p.response());
  return r;
}

std::string WriteRequestHead(std::string_view method, std::string_view target, std::string_view host,
                             const Header& header) {
  std::string out;
  out.reserve(256);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // Host is written right after the request line, and any Host field in `header` is skipped. So
  // with an empty `host`, no Host line is written at all.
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
