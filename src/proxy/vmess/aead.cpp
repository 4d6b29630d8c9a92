/*
 * Derives keys through a nested HMAC chain rooted in HMAC-SHA256, makes the encrypted 16-byte
 * authentication ID, and seals a VMess request header. The sealed header is laid out as auth ID
 * (16), sealed length (2 plus a 16-byte tag), nonce (8), and sealed header (its length plus a
 * 16-byte tag). Each AES-128-GCM key and nonce comes from the command key, a distinct label, the
 * auth ID and the nonce.
 */
#include "proxy/vmess/aead.h"

#include <cstring>
#include <vector>

#include "common/crypto/aead.h"
#include "common/crypto/cipher.h"
#include "common/crypto/crc32.h"
#include "common/crypto/hash.h"
#include "common/crypto/rand.h"

namespace vexlo::proxy::vmess {

namespace {

namespace crypto = common::crypto;
constexpr std::string_view kKdfSalt = "VMess AEAD KDF";
constexpr size_t kBlock = 64;

// The hash function at depth `depth` of the chain (depth 0: HMAC-SHA256 with the fixed salt).
std::array<uint8_t, 32> Chain(std::span<const std::span<const uint8_t>> path, std::span<const uint8_t> data) {
  if (path.empty()) {
    auto d = crypto::HmacOf(crypto::HashKind::Sha256, Label(kKdfSalt), data);
    std::array<uint8_t, 32> out;
    std::memcpy(out.data(), d.bytes.data(), 32);
    return out;
  }
  // HMAC over the previous function; every path element is shorter than one block.
  std::span<const uint8_t> key = path.back();
  auto inner_path = path.first(path.size() - 1);
  uint8_t pad[kBlock] = {};
  std::memcpy(pad, key.data(), std::min(key.size(), kBlock));
  // Sized for the larger of the two messages, so the later resize to 64+32 bytes reuses the same
  // storage.
  std::vector<uint8_t> msg(kBlock + std::max<size_t>(data.size(), 32));
  // Standard HMAC: the inner hash is over key XOR 0x36 followed by the data, and the outer hash
  // over key XOR 0x5c followed by the inner result.
  for (size_t i = 0; i < kBlock; ++i) msg[i] = pad[i] ^ 0x36;
  msg.resize(kBlock + data.size());
  if (!data.empty()) std::memcpy(msg.data() + kBlock, data.data(), data.size());
  auto inner = Chain(inner_path, msg);
  msg.resize(kBlock + 32);
  for (size_t i = 0; i < kBlock; ++i) msg[i] = pad[i] ^ 0x5c;
  std::memcpy(msg.data() + kBlock, inner.data(), 32);
  return Chain(inner_path, msg);
}

// Seals in place: `buf` holds `plain_len` bytes of plaintext followed by room for the tag. If the
// cipher cannot be built, its error is returned.
Status SealWith(std::span<const uint8_t> key, std::span<const uint8_t> nonce, std::span<const uint8_t> ad,
                std::span<uint8_t> buf, size_t plain_len) {
  auto a = crypto::Aead::New(crypto::AeadKind::Aes128Gcm, key);
  if (!a) return a.error();
  return a->Seal(nonce, ad, buf, plain_len);
}

}  // namespace

std::span<const uint8_t> Label(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, KdfPath path) {
  std::vector<std::span<const uint8_t>> p(path.begin(), path.end());
  return Chain(p, key);
}

std::array<uint8_t, 16> CreateAuthID(std::span<const uint8_t, 16> cmd_key, int64_t unix_seconds) {
  std::array<uint8_t, 16> id{};
  // Bytes 0–7 hold the seconds big-endian, 8–11 are random, and 12–15 hold the big-endian CRC32 of
  // the first 12. The whole block is then AES-ECB encrypted with the first 16 bytes of the derived
  // key.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(static_cast<uint64_t>(unix_seconds) >> (56 - 8 * i));
  crypto::RandBytes(std::span(id).subspan(8, 4));
  uint32_t crc = crypto::Crc32(std::span(id).first(12));
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  auto k = KDF(cmd_key, {Label("AES Auth ID Encryption")});
  auto ecb = crypto::AesEcb::New(std::span(k).first(16));
  if (ecb) ecb->Encrypt(id);  // a 16-byte key always makes a cipher
  return id;
}

Status SealVMessAEADHeader(std::span<const uint8_t, 16> cmd_key, std::span<const uint8_t> header, int64_t unix_seconds,
                           std::vector<uint8_t>& out) {
  // The length field is two bytes, so at most 65535 bytes fit.
  if (header.size() > 0xFFFF) return Error::New("proxy/vmess/aead", "header too large");
  const auto auth_id = CreateAuthID(cmd_key, unix_seconds);
  uint8_t nonce[8];
  crypto::RandBytes(nonce);
  // Appends to `out` and keeps what it already held.
  const size_t at = out.size();
  out.resize(at + kEnvelopeOverhead + header.size());
  uint8_t* p = out.data() + at;
  std::memcpy(p, auth_id.data(), 16);
  std::span<uint8_t> len_field(p + 16, 18), nonce_field(p + 34, 8), body(p + 42, header.size() + 16);
  len_field[0] = static_cast<uint8_t>(header.size() >> 8);
  len_field[1] = static_cast<uint8_t>(header.size());
  std::memcpy(nonce_field.data(), nonce, 8);
  std::memcpy(body.data(), header.data(), header.size());
  std::span<const uint8_t> aid(auth_id), cn(nonce);
  auto lk = KDF(cmd_key, {Label("VMess Header AEAD Key_Length"), aid, cn});
  auto ln = KDF(cmd_key, {Label("VMess Header AEAD Nonce_Length"), aid, cn});
  // The 2-byte length is sealed into its 18-byte field with the auth ID as additional data, so the
  // auth ID cannot be swapped. Keys are cut to 16 bytes and nonces to 12.
  if (auto e = SealWith(std::span(lk).first(16), std::span(ln).first(12), aid, len_field, 2)) return e;
  auto hk = KDF(cmd_key, {Label("VMess Header AEAD Key"), aid, cn});
  auto hn = KDF(cmd_key, {Label("VMess Header AEAD Nonce"), aid, cn});
  // The header is sealed in place, leaving its length plus 16 bytes of tag.
  return SealWith(std::span(hk).first(16), std::span(hn).first(12), aid, body, header.size());
}

}  // namespace vexlo::proxy::vmess
