/*
 * Formats, generates and parses 16-byte UUIDs. String writes two lower-case hex digits per byte,
 * with a dash before bytes 4, 6, 8 and 10. New stamps random bytes as version 4. ParseString
 * either decodes hexadecimal groups or, for short text, derives a version-5 identifier from a
 * SHA-1 digest.
 */
#include "common/uuid/uuid.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>

namespace vexlo::common::uuid {

std::string UUID::String() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

UUID New() {
  UUID u;
  RAND_bytes(u.bytes.data(), 16);
  // Top nibble of byte 6 becomes the version (4); top two bits of byte 8 become binary 10, the RFC
  // 4122 variant.
  u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
  u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
  return u;
}

namespace {

Error invalid(std::string_view s) { return Error::New("common/uuid", "invalid UUID: " + std::string(s)); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error BadHex(char c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", static_cast<unsigned char>(c), c);
  return Error::New(buf);
}

}  // namespace

Result<UUID> ParseString(std::string_view s) {
  UUID u;
  if (s.size() >= 32 && s.size() <= 36) {
    static constexpr int kGroups[5] = {8, 4, 4, 4, 12};
    size_t pos = 0, out = 0;
    for (int g : kGroups) {
      // The dash is optional before every group, the first included, so both 32 bare digits and
      // the 36-character dashed form parse.
      if (pos < s.size() && s[pos] == '-') ++pos;
      // Checked before indexing, so a string short of digits in a group fails here instead of
      // reading past its end.
      if (s.size() - pos < static_cast<size_t>(g)) return invalid(s);
      for (int i = 0; i < g; i += 2) {
        int hi = HexValue(s[pos + i]), lo = HexValue(s[pos + i + 1]);
        if (hi < 0) return BadHex(s[pos + i]);
        if (lo < 0) return BadHex(s[pos + i + 1]);
        u.bytes[out++] = static_cast<uint8_t>(hi << 4 | lo);
      }
      pos += static_cast<size_t>(g);
    }
    // Trailing characters are junk, not something to cut off.
    if (pos != s.size()) return invalid(s);
    return u;
  }
  if (s.size() >= 1 && s.size() <= 30) {
    // Hashes 16 NUL bytes followed by the text, keeps the first 16 of the 20 digest bytes and then
    // stamps version 5 and the variant.
    std::string data(16, '\0');
    data.append(s);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::copy(digest, digest + 16, u.bytes.begin());
    u.bytes[6] = (u.bytes[6] & 0x0F) | 0x50;
    u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
    return u;
  }
  return invalid(s);
}

}  // namespace vexlo::common::uuid
