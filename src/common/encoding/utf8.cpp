/*
 * Decodes and encodes UTF-8 under the standard's strict rules. DecodeRune checks the lead byte,
 * then checks the second byte against a range that may be narrowed, then checks the continuation
 * bytes. AppendRune writes a code point in one to four bytes. ValidUtf8 walks the text with
 * DecodeRune, copies valid stretches unchanged and puts U+FFFD in place of each byte that starts
 * no valid sequence.
 */
#include "common/encoding/utf8.h"

namespace vexlo::common::encoding {

Rune DecodeRune(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return {c, 1, true};
  size_t len;
  uint32_t code;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // The lead bytes C0 and C1 could only start overlong two-byte forms, so they take the broken
  // branch along with F5–FF and any stray continuation byte 80–BF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, code = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, code = c & 0x0Fu;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, code = c & 0x07u;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {};
  }
  // A sequence cut off by the end of `s` counts as broken; the check comes before any read past
  // the lead byte, so reads stay in bounds.
  if (i + len > s.size()) return {};
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(k);
    // Only the second byte is held to the narrowed range. For example E0 80 80 fails because 80 <
    // A0; it would otherwise be an overlong form of U+0000.
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {};
    code = code << 6 | (b & 0x3Fu);
  }
  return {code, len, true};
}

void AppendRune(uint32_t cp, std::string& out) {
  // Surrogates and values above U+10FFFF are swapped for U+FFFD, so the output is valid UTF-8.
  if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) cp = kReplacementRune;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, run = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s, i);
    if (r.valid) {
      i += r.len;
      continue;
    }
    // Flushes the pending valid bytes from `run` up to the bad byte before the replacement, then
    // starts the next run just after the bad byte. The scan moves on by one byte, so each
    // remaining byte of a truncated sequence is judged again.
    out.append(s.substr(run, i - run));
    AppendRune(kReplacementRune, out);
    run = ++i;
  }
  // Copies the final valid stretch, which may be empty.
  out.append(s.substr(run));
  return out;
}

}  // namespace vexlo::common::encoding
