/*
 * Implements the Shadowsocks wire format from an account's cipher and master key. AsAccount looks
 * up the cipher and derives the master key from the password; SubkeyAead turns any salt into a
 * fresh AEAD and is called once per salt by both the TCP and UDP paths. WriteTCPRequest and
 * ReadTCPResponse handle the salt that opens each TCP direction and wrap the rest in chunk
 * framing, while EncodeUDPPacket and DecodeUDPPacket build and open self-contained datagrams. With
 * the NONE cipher there is no salt, tag or framing, and the address and payload travel plain.
 */
#include "proxy/shadowsocks/protocol.h"

#include <cstring>

#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/crypto/hash.h"
#include "common/crypto/rand.h"
#include "common/protocol/address_parser.h"
#include "proxy/shadowsocks/stream.h"

namespace vexlo::proxy::shadowsocks {

namespace {

constexpr std::string_view kPackage = "proxy/shadowsocks";
namespace buf = common::buf;
namespace crypto = common::crypto;
using common::protocol::AddressParser;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

constexpr uint8_t kSubkeyInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};

}  // namespace

// Key and salt sizes are equal for each kind: 16 for AES-128-GCM and 32 for the rest; NONE has
// neither size and no AEAD.
Result<Cipher> CipherOf(CipherType t) {
  using crypto::AeadKind;
  switch (t) {
    case CipherType::AES_128_GCM:
      return Cipher{t, 16, 16, AeadKind::Aes128Gcm};
    case CipherType::AES_256_GCM:
      return Cipher{t, 32, 32, AeadKind::Aes256Gcm};
    case CipherType::CHACHA20_POLY1305:
      return Cipher{t, 32, 32, AeadKind::ChaCha20Poly1305};
    case CipherType::XCHACHA20_POLY1305:
      return Cipher{t, 32, 32, AeadKind::XChaCha20Poly1305};
    case CipherType::NONE:
      return Cipher{t, 0, 0, std::nullopt};
    default:
      return err("Unsupported cipher.");
  }
}

std::vector<uint8_t> PasswordToKey(std::string_view password, size_t size) {
  std::span<const uint8_t> pw(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  std::vector<uint8_t> key;
  crypto::Digest d = crypto::HashOf(crypto::HashKind::Md5, pw);
  key.insert(key.end(), d.bytes.begin(), d.bytes.begin() + d.size);
  // Each round hashes the previous digest followed by the password. For size 32, the first digest
  // gives 16 bytes, one round adds 16 more, and the loop stops.
  while (key.size() < size) {
    crypto::Hash h(crypto::HashKind::Md5);
    h.Update(d.span());
    h.Update(pw);
    d = h.Sum();
    key.insert(key.end(), d.bytes.begin(), d.bytes.begin() + d.size);
  }
  // This trims the last digest's surplus; with size 0 all 16 bytes of the first digest are kept.
  if (size > 0) key.resize(size);
  return key;
}

// Accounts are equal when the other is also a MemoryAccount with the same master key; the cipher
// type and password are not compared.
bool MemoryAccount::Equals(const common::protocol::Account& other) const {
  auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o && o->key == key;
}

// The 32-byte buffer fits the largest key size in the cipher table. Extract takes the salt as the
// HKDF salt and the master key as input, and only key_size bytes are expanded.
Result<crypto::Aead> MemoryAccount::SubkeyAead(std::span<const uint8_t> salt) const {
  uint8_t subkey[32];
  crypto::Digest prk = crypto::HkdfExtract(crypto::HashKind::Sha1, salt, key);
  if (auto e = crypto::HkdfExpand(crypto::HashKind::Sha1, prk.span(), kSubkeyInfo, {subkey, cipher.key_size}))
    return e;
  return crypto::Aead::New(*cipher.aead, {subkey, cipher.key_size});
}

Result<std::shared_ptr<MemoryAccount>> AsAccount(const shadowsocks::Account& a) {
  auto c = CipherOf(a.cipher_type);
  if (!c) return err("failed to get cipher").Base(c.error());
  auto m = std::make_shared<MemoryAccount>();
  m->cipher = *c;
  m->password = a.password;
  // NONE has key_size 0, so a 16-byte key is still derived for it.
  m->key = PasswordToKey(a.password, c->IsAEAD() ? c->key_size : 16);
  return m;
}

asio::awaitable<Result<std::shared_ptr<buf::Writer>>> WriteTCPRequest(std::shared_ptr<const MemoryAccount> account,
                                                                      common::net::Destination target,
                                                                      std::shared_ptr<buf::BufferedWriter> w) {
  buf::BufferPtr header = buf::Buffer::New();
  if (auto e = AddressParser::shadowsocks().WriteAddressPort(*header, target.address, target.port))
    co_return err("failed to write address").Base(e);
  std::shared_ptr<buf::Writer> out = w;
  if (account->cipher.IsAEAD()) {
    uint8_t salt[32];
    std::span<uint8_t> iv(salt, account->cipher.iv_size);
    crypto::RandBytes(iv);
    // The salt goes out raw into the buffering writer, ahead of every chunk; the server derives
    // the same subkey from it.
    auto io = co_await w->Write(iv);
    if (io.err) co_return err("failed to write IV").Base(io.err);
    auto aead = account->SubkeyAead(iv);
    if (!aead) co_return err("failed to create encoding stream").Base(aead.error()).AtError();
    out = std::make_shared<ChunkWriter>(std::move(*aead), w);
  }
  // The address becomes the first sealed chunk, or plain bytes without AEAD, and waits in w's
  // buffer with the salt.
  if (auto e = co_await out->WriteMultiBuffer(buf::MultiBuffer(std::move(header))))
    co_return err("failed to write header").Base(e);
  co_return out;
}

asio::awaitable<Result<std::shared_ptr<buf::Reader>>> ReadTCPResponse(std::shared_ptr<const MemoryAccount> account,
                                                                      std::shared_ptr<buf::BufferedReader> r) {
  if (!account->cipher.IsAEAD()) co_return std::shared_ptr<buf::Reader>(r);
  uint8_t salt[32];
  std::span<uint8_t> iv(salt, account->cipher.iv_size);
  // A single read may bring fewer bytes than the salt, so reading repeats until the salt is
  // complete.
  for (size_t got = 0; got < iv.size();) {
    auto io = co_await r->Read(iv.subspan(got));
    // A server that hangs up without a word has refused us (a wrong password, typically):
    // that is a failure, not a clean end.
    if (io.err) co_return err("failed to read IV").Base(buf::IsEof(io.err) ? buf::UnexpectedEof() : io.err);
    got += io.n;
  }
  auto aead = account->SubkeyAead(iv);
  if (!aead) co_return aead.error();
  co_return std::shared_ptr<buf::Reader>(std::make_shared<ChunkReader>(std::move(*aead), r));
}

Result<buf::BufferPtr> EncodeUDPPacket(const MemoryAccount& account, const common::net::Destination& dest,
                                       std::span<const uint8_t> payload) {
  const size_t iv = account.cipher.iv_size;
  const size_t tag = account.cipher.IsAEAD() ? crypto::kAeadTagSize : 0;
  buf::BufferPtr b = buf::Buffer::New();
  auto salt = b->Extend(static_cast<int32_t>(iv));
  if (!salt) return salt.error();
  crypto::RandBytes(*salt);
  if (auto e = AddressParser::shadowsocks().WriteAddressPort(*b, dest.address, dest.port))
    return err("failed to write address").Base(e);
  // Room for both the payload and the tag is checked before anything is written.
  if (static_cast<size_t>(b->Available()) < payload.size() + tag) return err("packet too large");
  b->Write(payload);
  if (!account.cipher.IsAEAD()) return b;
  auto aead = account.SubkeyAead(*salt);
  if (!aead) return err("failed to encrypt UDP payload").Base(aead.error());
  // Everything after the salt is sealed: with a 16-byte salt, an A-byte address and a 100-byte
  // payload, plain is A + 100 and the datagram ends up 16 + A + 100 + 16 bytes.
  const size_t plain = static_cast<size_t>(b->Len()) - iv;
  auto room = b->Extend(static_cast<int32_t>(tag));
  if (!room) return room.error();
  // Each datagram has its own salt and so its own subkey, which is why a zero nonce of the AEAD's
  // nonce size is used for every datagram.
  uint8_t nonce[24] = {};
  if (auto e = aead->Seal({nonce, aead->NonceSize()}, {}, b->BytesFrom(static_cast<int32_t>(iv)), plain))
    return err("failed to encrypt UDP payload").Base(e);
  return b;
}

Status DecodeUDPPacket(const MemoryAccount& account, buf::Buffer& b) {
  if (account.cipher.IsAEAD()) {
    const int32_t iv = static_cast<int32_t>(account.cipher.iv_size);
    // A salt and a tag at the least.
    if (b.Len() < iv + static_cast<int32_t>(crypto::kAeadTagSize))
      return err("failed to match an user").Base(Error::New("Not Found"));
    auto aead = account.SubkeyAead(b.BytesTo(iv));
    if (!aead) return aead.error();
    uint8_t nonce[24] = {};
    auto n = aead->Open({nonce, aead->NonceSize()}, {}, b.BytesFrom(iv));
    if (!n) return err("failed to match an user").Base(Error::New("Not Found"));
    // Only the opened plaintext is kept; the salt in front and the tag behind are dropped.
    if (auto e = b.Resize(iv, iv + static_cast<int32_t>(*n))) return e;
  }
  // Only the low four bits of the type byte count.
  size_t used = 0;
  // The address is parsed from the front of the plaintext, and `used` is its length, skipped so
  // that b holds only the payload.
  auto ap = AddressParser::shadowsocks().parse(b.Bytes(), &used);
  if (!ap) return err("failed to parse address").Base(ap.error());
  b.Advance(static_cast<int32_t>(used));
  b.UDP = common::net::UDPDestination(ap->address, ap->port);
  return {};
}

}  // namespace vexlo::proxy::shadowsocks
