/*
 * Encodes and decodes the addons record in protobuf wire format. SerializeAddons writes fields 1
 * and 2 as length-delimited bytes through PutBytesField and PutVarint. ParseAddons reads each key
 * with GetVarint and keeps fields 1 and 2 when their wire type is 2. It skips varint, 8-byte and
 * 4-byte fields, and returns one error for any other wire type, for field number 0 and for
 * truncated input.
 */
#include "proxy/vless/encoding/encoding.h"

namespace vexlo::proxy::vless::encoding {

namespace {

// Seven bits go into each byte, lowest group first, and every byte except the last has its high
// bit set; 300 is written as 0xAC 0x02.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// A varint of at most 10 bytes; false when it runs past the end or is longer.
bool GetVarint(std::span<const uint8_t> in, size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= in.size()) return false;
    uint8_t b = in[pos++];
    v |= uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void PutBytesField(std::string& out, uint8_t field, std::string_view bytes) {
  if (bytes.empty()) return;  // proto3: empty fields are not sent
  // The key is the field number times eight plus wire type 2, so fields 1 and 2 give 0x0A and
  // 0x12, each a single byte.
  out += static_cast<char>(field << 3 | 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

std::string SerializeAddons(const Addons& a) {
  std::string out;
  PutBytesField(out, 1, a.flow);
  PutBytesField(out, 2, a.seed);
  return out;
}

Result<Addons> ParseAddons(std::span<const uint8_t> in) {
  Addons a;
  size_t pos = 0;
  const Error bad = Error::New("proxy/vless/encoding", "failed to unmarshal addons protobuf value");
  while (pos < in.size()) {
    uint64_t key = 0;
    if (!GetVarint(in, pos, key)) return bad;
    uint64_t field = key >> 3;
    switch (key & 7) {
      case 0: {
        uint64_t ignored;
        if (!GetVarint(in, pos, ignored)) return bad;
        break;
      }
      case 1:
      case 5: {
        size_t n = (key & 7) == 1 ? 8 : 4;
        // Comparing with the bytes left, rather than computing pos + n, cannot overflow; pos is
        // never past in.size() at this point.
        if (in.size() - pos < n) return bad;
        pos += n;
        break;
      }
      case 2: {
        uint64_t n = 0;
        // A declared length larger than what remains fails here, so the string below never reads
        // past the input.
        if (!GetVarint(in, pos, n) || n > in.size() - pos) return bad;
        std::string value(reinterpret_cast<const char*>(in.data() + pos), n);
        pos += n;
        if (field == 1) a.flow = std::move(value);
        else if (field == 2) a.seed = std::move(value);
        break;
      }
      default:
        return bad;
    }
    // This check runs after the value has been consumed, so field 0 is rejected whatever its wire
    // type.
    if (field == 0) return bad;
  }
  return a;
}

}  // namespace vexlo::proxy::vless::encoding
