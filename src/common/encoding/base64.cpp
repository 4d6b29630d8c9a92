/*
 * Encodes bytes as padded standard Base64 and decodes strict or lenient text. Decoding strips up
 * to two '=', then shifts 6-bit values into an accumulator and emits a byte whenever 8 bits are
 * available. Only kAny accepts unpadded input and the URL-safe characters.
 */
#include "common/encoding/base64.h"

namespace vexlo::common::encoding {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c, bool url_ok) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (url_ok && c == '-') return 62;
  if (url_ok && c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 | static_cast<uint8_t>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kStd[(v >> s) & 63];
  }
  size_t rest = data.size() - i;
  if (rest) {
    // One remaining byte yields two characters and "==", two yield three and "="; e.g. "A" encodes
    // as "QQ==".
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | (rest == 2 ? static_cast<uint8_t>(data[i + 1]) << 8 : 0);
    out += kStd[(v >> 18) & 63];
    out += kStd[(v >> 12) & 63];
    out += rest == 2 ? kStd[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Form form) {
  bool any = form == Base64Form::kAny;
  size_t pad = 0;
  while (!text.empty() && text.back() == '=' && pad < 2) {
    text.remove_suffix(1);
    ++pad;
  }
  // Non-kAny forms need a padded length that is a multiple of 4; in every form, padding that is
  // present must complete a group of four.
  if (!any && (text.size() + pad) % 4 != 0) return std::nullopt;
  if (pad && (text.size() + pad) % 4 != 0) return std::nullopt;
  // A lone trailing character carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = ValueOf(c, any);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // e.g. "QQ": values 16 and 16 give acc 1040 after 12 bits, emit byte 65 and leave 4 zero bits.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits must be zero (canonical encoding).
  if (bits && (acc & ((1u << bits) - 1))) return std::nullopt;
  return out;
}

}  // namespace vexlo::common::encoding
