/*
 * Recognises HTTP/1 requests from a payload's first bytes. SniffHTTP checks the method prefix,
 * then walks the complete header lines through HeadLines to find Host. ParseHost splits that value
 * into a normalised host and a port. A second walk fills the attributes only once the result can
 * no longer change.
 */
#include "common/protocol/http/sniff.h"

#include <array>

#include "common/errors/sentinels.h"
#include "common/net/address.h"
#include "common/net/destination.h"
#include "common/net/port.h"
#include "common/protocol/http/head_parser.h"
#include "common/protocol/http/header.h"

namespace vexlo::common::protocol::http {

namespace {

constexpr std::string_view kPackage = "common/protocol/http";

bool iequals(std::string_view a, std::string_view b) { return EqualFold(a, b); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The printed form of an address given as text: brackets around IPv6 removed, IP text
// normalised, anything else kept as a domain exactly as written.
std::string AddressText(std::string_view s) { return net::ParseAddress(s).String(); }

// Calls fn(line) for every complete line (without its line end) after the first line, up to
// the end of the header block. Returns true when the empty line ending the block was seen.
// A last piece without its line feed is not visited.
template <class Fn>
bool ForEachHeaderLine(std::string_view text, Fn&& fn) {
  // A size limit one past the text means kTooLarge cannot occur. A line without its line end
  // yields kNeedMore, which ends the walk through the default case.
  HeadLines lines(HeadLines::Options{.max_size = text.size() + 1});
  std::string_view line;
  // The request line is consumed here and never passed to fn; if it is incomplete, nothing is
  // visited.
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

const Error& NotAnHttpMethod() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(Error::New(kPackage, "not an HTTP method"));
  return e;
}

Result<HostPort> ParseHost(std::string_view text, uint16_t default_port) {
  bool missing_port = false;
  auto split = net::SplitHostPort(text, &missing_port);
  // When no port is reported, the whole text is taken as the host: "h" gives host "h" and
  // default_port.
  if (missing_port) return HostPort{AddressText(text), default_port};
  if (!split) return split.error();
  uint16_t p = default_port;
  if (!split->port.empty()) {
    auto port = net::PortFromString(split->port);
    if (!port) return port.error();
    p = *port;
  }
  return HostPort{AddressText(split->host), p};
}

Result<SniffResult> SniffHTTP(std::span<const uint8_t> payload, Attributes* attributes) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());

  static constexpr std::array<std::string_view, 7> kMethods = {"get", "post", "head", "put",
                                                               "delete", "options", "connect"};
  bool method = false;
  for (std::string_view m : kMethods) {
    // A payload shorter than a method tried so far cannot be judged yet. Example: "POS" fails
    // "get", is then shorter than "post", and gives NotEnoughInformation.
    if (text.size() < m.size()) return errors::NotEnoughInformation();
    if (iequals(text.substr(0, m.size()), m)) {
      method = true;
      break;
    }
  }
  if (!method) return NotAnHttpMethod();

  std::string host;
  bool found = false;
  Error failure;
  bool block_complete = ForEachHeaderLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    // Lines without a colon and fields other than Host are passed over. If Host appears twice, the
    // later one overwrites host.
    if (colon == std::string_view::npos) return true;
    if (!iequals(line.substr(0, colon), "host")) return true;
    // The value is trimmed of whitespace and lower-cased before parsing, and the port defaults to
    // 80.
    auto parsed = ParseHost(ToLowerASCII(trim(line.substr(colon + 1))), 80);
    if (!parsed) {
      failure = parsed.error();
      return false;
    }
    host = std::move(parsed->host);
    found = true;
    return true;
  });
  if (failure) return failure;

  // A map already filled by an earlier call is left as it is.
  if (attributes && attributes->empty() && (found || block_complete)) {
    ForEachHeaderLine(text, [&](std::string_view line) {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos)
        (*attributes)[ToLowerASCII(line.substr(0, colon))] = std::string(trim(line.substr(colon + 1)));
      return true;
    });
    std::string_view first = text.substr(0, text.find('\n'));
    size_t s1 = first.find(' ');
    size_t s2 = s1 == std::string_view::npos ? s1 : first.find(' ', s1 + 1);
    // Only a first line with exactly two spaces is split: "GET /a HTTP/1.1" gives ":method" GET
    // and ":path" /a.
    if (s2 != std::string_view::npos && first.find(' ', s2 + 1) == std::string_view::npos) {
      (*attributes)[":method"] = std::string(first.substr(0, s1));
      (*attributes)[":path"] = std::string(first.substr(s1 + 1, s2 - s1 - 1));
    }
  }

  // A complete header block without Host also ends here.
  if (!found) return errors::NotEnoughInformation();
  return SniffResult{"http1", std::move(host)};
}

}  // namespace vexlo::common::protocol::http
