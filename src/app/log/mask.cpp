/*
 * Parses address-mask settings and masks addresses in log text. MaskAddresses makes two regex
 * passes, IPv4 on the original text and then IPv6 on the result. Each pass goes through
 * ReplaceAll, which rebuilds the text by calling a masking function on each match.
 */
#include "app/log/mask.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <charconv>
#include <functional>

namespace vexlo::app::log {

namespace {

constexpr std::string_view kPackage = "app/log";

Result<int> ParseBits(std::string_view text) {
  if (text.empty()) return 0;
  int v = 0;
  // The whole text must be digits: "+8" and "8x" fail, and "-8" parses but is refused as negative.
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0)
    return Error::New(kPackage, "strconv.Atoi: parsing \"" + std::string(text) + "\": invalid syntax");
  return v;
}

// Replaces every match of `re` in `text` by what `replace` makes of it.
std::string ReplaceAll(std::string_view text, const RE2& re, const std::function<std::string(std::string_view)>& replace) {
  std::string out;
  size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += replace(std::string_view(m.data(), m.size()));
    pos = start + m.size();
    // An empty match would not move pos, so one character is copied and skipped to keep the loop
    // advancing.
    if (m.empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string MaskIPv4(std::string_view ip, int bits) {
  if (bits >= 32) return std::string(ip);
  if (bits <= 0) return "[Masked IPv4]";
  int keep = bits / 8;
  std::string out;
  size_t start = 0;
  for (int octet = 0; octet < 4; ++octet) {
    size_t dot = ip.find('.', start);
    std::string_view part = ip.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (octet) out += '.';
    out += octet < keep ? std::string(part) : std::string("*");
    start = dot == std::string_view::npos ? ip.size() : dot + 1;
  }
  return out;
}

std::string MaskIPv6(std::string_view text, int bits) {
  if (bits >= 128) return std::string(text);
  if (bits <= 0) return "Masked IPv6";
  unsigned char addr[16];
  std::string s(text);
  // A match that inet_pton rejects, such as a time like "12:30:45", is returned unchanged.
  if (inet_pton(AF_INET6, s.c_str(), addr) != 1) return s;
  // Example: "2001:db8::1" with 32 bits keeps bytes 0 to 3, zeroes the rest and gives
  // "2001:db8::/32"; with 60 bits, byte 7 keeps only its top four bits.
  for (int i = 0; i < 16; ++i) {
    int kept = bits - i * 8;
    if (kept >= 8) continue;
    addr[i] = kept <= 0 ? 0 : static_cast<unsigned char>(addr[i] & (0xFF << (8 - kept)));
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, addr, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

}  // namespace

Result<AddressMask> ParseAddressMask(std::string_view text) {
  if (text == "full") return AddressMask{0, 0};
  if (text == "half") return AddressMask{16, 32};
  if (text == "quarter") return AddressMask{8, 16};
  auto plus = text.find('+');
  // Any other text without "+" is an unknown mask; "24+" gives 24 IPv4 bits and 0 IPv6 bits.
  if (plus == std::string_view::npos) return Error::New(kPackage, "Log Mask: unknown mask " + std::string(text));
  std::string_view a = text.substr(0, plus);
  std::string_view b = text.substr(plus + 1);
  auto v4 = ParseBits(a);
  if (!v4) return v4.error();
  auto v6 = ParseBits(b);
  if (!v6) return v6.error();
  if (*v4 % 8 != 0 || *v4 > 32)
    return Error::New(kPackage, "Log Mask: ipv4 mask must be divisible by 8 and between 0-32");
  if (*v6 > 128) return Error::New(kPackage, "Log Mask: ipv6 mask must be between 0-128");
  return AddressMask{*v4, *v6};
}

std::string MaskAddresses(std::string_view text, const AddressMask& mask) {
  // Function-local statics are compiled once, on first use.
  static const RE2 ipv4(R"((\d{1,3}\.){3}\d{1,3})");
  static const RE2 ipv6(R"((?:[\da-fA-F]{0,4}:[\da-fA-F]{0,4}){2,7})");
  std::string out = ReplaceAll(text, ipv4, [&](std::string_view m) { return MaskIPv4(m, mask.ipv4_bits); });
  return ReplaceAll(out, ipv6, [&](std::string_view m) { return MaskIPv6(m, mask.ipv6_bits); });
}

}  // namespace vexlo::app::log
