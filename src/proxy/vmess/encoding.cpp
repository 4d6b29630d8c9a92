/*
 * Builds the client side of a VMess connection. NewClientSession draws fresh request body keys and
 * derives the response keys from them. EncodeRequestHeader lays out the plaintext header and seals
 * it in the envelope, and DecodeResponseHeader opens the two AEAD-sealed parts of the reply.
 * MakeFraming turns the request's option bits and security type into one Framing, which EncodeBody
 * and DecodeBody turn into a chunk writer or reader; each direction calls it with its own key and
 * IV. Every read of the response header spends the session's drain_left budget, and a failed
 * header read spends what is left of it before reporting.
 */
#include "proxy/vmess/encoding.h"

#include <cstring>

#include "common/buf/io_errors.h"
#include "common/crypto/aead.h"
#include "common/crypto/fnv1a.h"
#include "common/crypto/hash.h"
#include "common/crypto/keccak.h"
#include "common/crypto/rand.h"
#include "common/protocol/address_parser.h"
#include "proxy/vmess/aead.h"

namespace vexlo::proxy::vmess {

namespace {

namespace buf = common::buf;
namespace crypto = common::crypto;
using common::protocol::RequestCommand;
using common::protocol::SecurityType;

constexpr std::string_view kPackage = "proxy/vmess/encoding";
constexpr std::string_view kSeedLabel = "VexloBS";  // 7 bytes, keys the behaviour seed

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// Bitwise reflected CRC-64: the register starts as all ones, each byte is XORed into the low end
// and shifted out one bit at a time, and the result is inverted.
uint64_t Crc64Iso(std::span<const uint8_t> data) {
  uint64_t crc = ~uint64_t{0};
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xD800000000000000ull : 0);
  }
  return ~crc;
}

// Advances `state` by a fixed step and mixes the new value, so repeated calls on one state
// variable walk a fixed series and equal seeds always give equal numbers.
uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// First 16 bytes of the SHA-256 digest; each response key and IV is derived this way from its
// request counterpart.
std::array<uint8_t, 16> Sha256Prefix(std::span<const uint8_t> in) {
  auto d = crypto::HashOf(crypto::HashKind::Sha256, in);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), d.bytes.data(), 16);
  return out;
}

// ChaCha20-Poly1305 wants 32 bytes: MD5 of the key, then MD5 of that digest.
std::array<uint8_t, 32> ChachaKey(std::span<const uint8_t> key) {
  std::array<uint8_t, 32> out;
  auto a = crypto::HashOf(crypto::HashKind::Md5, key);
  auto b = crypto::HashOf(crypto::HashKind::Md5, a.span());
  std::memcpy(out.data(), a.bytes.data(), 16);
  std::memcpy(out.data() + 16, b.bytes.data(), 16);
  return out;
}

// Nonces: a 16-bit big-endian counter from 0, then bytes 2 to 11 of the IV.
crypto::BytesGenerator CounterNonce(std::span<const uint8_t, 16> iv) {
  struct State {
    std::array<uint8_t, 12> n{};
    uint16_t count = 0;
  };
  // The state sits behind a shared_ptr, so every copy of the returned generator advances one
  // counter instead of each starting again at zero.
  auto st = std::make_shared<State>();
  std::memcpy(st->n.data() + 2, iv.data() + 2, 10);
  return [st]() -> std::span<const uint8_t> {
    // Example: the third call writes count 2 as bytes 00 02, while bytes 2 to 11 keep the IV's
    // bytes. The returned span points into the shared state, and the next call overwrites it.
    st->n[0] = static_cast<uint8_t>(st->count >> 8);
    st->n[1] = static_cast<uint8_t>(st->count);
    ++st->count;
    return st->n;
  };
}

Result<std::shared_ptr<crypto::Authenticator>> BodyAuth(SecurityType sec, std::span<const uint8_t, 16> key,
                                                        std::span<const uint8_t, 16> iv) {
  // Starts out as the error, so any security type other than the two AEADs falls through to it.
  Result<crypto::Aead> a = err("invalid option: Security");
  if (sec == SecurityType::AES128_GCM) {
    a = crypto::Aead::New(crypto::AeadKind::Aes128Gcm, key);
  } else if (sec == SecurityType::CHACHA20_POLY1305) {
    auto k = ChachaKey(key);
    a = crypto::Aead::New(crypto::AeadKind::ChaCha20Poly1305, k);
  }
  if (!a) return a.error();
  return std::shared_ptr<crypto::Authenticator>(
      std::make_shared<crypto::AEADAuthenticator>(std::move(*a), CounterNonce(iv)));
}

// The SHAKE128 stream absorbed from a body IV: masks chunk lengths and gives padding lengths,
// two stream bytes per use, in the order the framing asks for them.
class ShakeSizeParser final : public crypto::ChunkSizeEncoder,
                              public crypto::ChunkSizeDecoder,
                              public crypto::PaddingLengthGenerator {
 public:
  // The stream is absorbed once from the IV. Every Encode, Decode and NextPaddingLen squeezes the
  // next two bytes, so the two ends stay in step only if they make the same calls in the same
  // order.
  explicit ShakeSizeParser(std::span<const uint8_t> iv) : shake_(iv) {}
  size_t SizeBytes() const override { return 2; }
  Status Encode(uint32_t n, std::span<uint8_t> out) override {
    // Only the low 16 bits of n are kept before masking. Example: n = 0x0123 with stream bytes FF
    // FF gives the bytes FE DC.
    const uint16_t v = static_cast<uint16_t>(n) ^ next();
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
    return {};
  }
  Result<uint32_t> Decode(std::span<uint8_t> in) override {
    return static_cast<uint32_t>(static_cast<uint16_t>((in[0] << 8) | in[1]) ^ next());
  }
  uint16_t MaxPaddingLen() const override { return 64; }
  // Gives 0 to 63, which stays under MaxPaddingLen.
  uint16_t NextPaddingLen() override { return next() % 64; }

 private:
  uint16_t next() {
    uint8_t b[2];
    shake_.Squeeze(b);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  }
  crypto::Shake128 shake_;
};

// Security "none" for datagrams: the sealed framing with nothing sealed.
class NoOpAuthenticator final : public crypto::Authenticator {
 public:
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return 0; }
  Status Seal(std::span<uint8_t>, size_t) override { return {}; }
  // The whole buffer is reported as payload, because nothing was appended to strip.
  Result<size_t> Open(std::span<uint8_t> buf) override { return buf.size(); }
};

// What one direction's body framing is made of.
struct Framing {
  bool raw = false;    // no chunks at all
  bool plain = false;  // unsealed chunks
  // Set for sealed framing and for datagrams under security none; null for raw and plain framing.
  std::shared_ptr<crypto::Authenticator> auth;
  std::shared_ptr<crypto::ChunkSizeEncoder> encoder;
  std::shared_ptr<crypto::ChunkSizeDecoder> decoder;
  // Set only with global padding, which needs the SHAKE parser; the plain framing clears it again.
  std::shared_ptr<crypto::PaddingLengthGenerator> padding;
  crypto::TransferType transfer = crypto::TransferType::Stream;
};

Result<Framing> MakeFraming(const ClientSession& s, const common::protocol::RequestHeader& h,
                            std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> iv) {
  Framing f;
  // Without chunk stream the body goes as bare bytes, and only security none is allowed that way.
  if (!(h.Option & kOptionChunkStream)) {
    if (h.Security != SecurityType::NONE) return err("invalid option: Security");
    f.raw = true;
    return f;
  }
  // UDP requests put one datagram in each chunk; TCP and Mux requests stream.
  f.transfer = h.Command == RequestCommand::UDP ? crypto::TransferType::Packet : crypto::TransferType::Stream;
  std::shared_ptr<ShakeSizeParser> shake;
  if (h.Option & kOptionChunkMasking) {
    // One parser serves as encoder, decoder and padding source, so all three draw from one SHAKE
    // stream.
    shake = std::make_shared<ShakeSizeParser>(iv);
    f.encoder = shake;
    f.decoder = shake;
  } else {
    auto p = std::make_shared<crypto::PlainChunkSizeParser>();
    f.encoder = p;
    f.decoder = p;
  }
  if (h.Option & kOptionGlobalPadding) {
    // Padding lengths come from the SHAKE stream, so global padding without chunk masking is
    // refused.
    if (!shake) return err("invalid option: RequestOptionGlobalPadding");
    f.padding = shake;
  }
  switch (h.Security) {
    case SecurityType::NONE:
      // Datagrams keep the sealed framing with a no-op authenticator, so packet bounds survive; a
      // stream falls back to plain chunks.
      if (f.transfer == crypto::TransferType::Packet) {
        f.auth = std::make_shared<NoOpAuthenticator>();
      } else {
        f.plain = true;  // no padding in the plain framing
        f.padding = nullptr;
      }
      return f;
    case SecurityType::AES128_GCM:
    case SecurityType::CHACHA20_POLY1305: {
      auto auth = BodyAuth(h.Security, key, iv);
      if (!auth) return auth.error();
      f.auth = *auth;
      // The length parser replaces the plain or SHAKE size encoder, but f.padding, if set, still
      // draws from the SHAKE stream.
      if (h.Option & kOptionAuthenticatedLength) {
        // Both directions: the key and the nonce base of the request side.
        auto k = KDF(s.request_body_key, {Label("auth_len")});
        // Only the first 16 bytes of the 32-byte derived key are used to seal the lengths.
        auto len_auth = BodyAuth(h.Security, std::span(k).first<16>(), s.request_body_iv);
        if (!len_auth) return len_auth.error();
        auto p = std::make_shared<crypto::AEADChunkSizeParser>(*len_auth);
        f.encoder = p;
        f.decoder = p;
      }
      return f;
    }
    default:
      return err("invalid option: Security");
  }
}

// Reads exactly p.size() bytes, counting every byte against the drain limit.
asio::awaitable<Error> ReadCounted(buf::BufferedReader& r, std::span<uint8_t> p, int64_t& drain_left) {
  // Loops because one Read may return fewer bytes than were asked for.
  for (size_t got = 0; got < p.size();) {
    auto io = co_await r.Read(p.subspan(got));
    got += io.n;
    // The budget drops by every byte read, even on the failing read, and it can go below zero.
    drain_left -= static_cast<int64_t>(io.n);
    // End of stream while bytes are still missing becomes an unexpected-EOF error. Any other
    // error, or an EOF that comes with the last byte, is returned unchanged.
    if (io.err) co_return buf::IsEof(io.err) && got < p.size() ? buf::UnexpectedEof() : io.err;
  }
  co_return Error();
}

// Reads and discards what the drain limit still allows, then wraps `cause`.
asio::awaitable<Error> Drain(buf::BufferedReader& r, int64_t& left, Error cause) {
  // A spent budget hands back the cause without reading anything more.
  if (left <= 0) co_return cause;
  // The sink takes the whole remaining budget at once, which the header reads have already
  // reduced.
  std::vector<uint8_t> sink(static_cast<size_t>(left));
  Error e = co_await ReadCounted(r, sink, left);
  // In both outcomes the original failure stays attached as the base error.
  if (e) co_return err("unable to drain connection (" + e.String() + ")").Base(std::move(cause));
  co_return err("drained connection").Base(cause);
}

}  // namespace

uint64_t BehaviourSeed(const ID& id) {
  auto mac = crypto::HmacOf(crypto::HashKind::Sha256, Label(kSeedLabel), id.Bytes());
  return Crc64Iso(mac.span());
}

ClientSession NewClientSession(uint64_t behaviour_seed) {
  ClientSession s;
  // 33 random bytes: 16 for the request key, 16 for the request IV and 1 for the response header
  // byte the server must echo.
  uint8_t r[33];
  crypto::RandBytes(r);
  std::memcpy(s.request_body_key.data(), r, 16);
  std::memcpy(s.request_body_iv.data(), r + 16, 16);
  s.response_header = r[32];
  s.response_body_key = Sha256Prefix(s.request_body_key);
  s.response_body_iv = Sha256Prefix(s.request_body_iv);
  // A local copy of the seed drives two draws, so a given seed always yields the same a and m;
  // only b varies from one connection to the next.
  uint64_t state = behaviour_seed;
  // a lies in 0 to 3265 and m in 0 to 63.
  const int64_t a = static_cast<int64_t>(SplitMix64(state) % 3266);
  const int64_t m = static_cast<int64_t>(SplitMix64(state) % 64);
  // With m = 0 the random part is zero. Example: a = 100 and m = 0 give drain_left = 118, where
  // the 18 equals the size of the sealed length field.
  const int64_t b = m == 0 ? 0 : crypto::RandBetween(0, m + 1);
  s.drain_left = 18 + a + b;
  return s;
}

Status EncodeRequestHeaderPlain(const ClientSession& s, const common::protocol::RequestHeader& h,
                                std::vector<uint8_t>& out) {
  // Records where this header starts, so the FNV-1a check covers only this header even when `out`
  // already holds bytes.
  const size_t start = out.size();
  const uint8_t padding = static_cast<uint8_t>(crypto::RandBetween(0, 16));
  // ZERO goes on the wire as NONE.
  const SecurityType sec = h.Security == SecurityType::ZERO ? SecurityType::NONE : h.Security;
  out.push_back(h.Version);
  out.insert(out.end(), s.request_body_iv.begin(), s.request_body_iv.end());
  out.insert(out.end(), s.request_body_key.begin(), s.request_body_key.end());
  out.push_back(s.response_header);
  out.push_back(h.Option);
  // The padding count fills the high nibble and the security type the low nibble. Example: padding
  // 5 and a security value of 3 give 0x53.
  out.push_back(static_cast<uint8_t>(padding << 4 | (static_cast<uint8_t>(sec) & 0x0F)));
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(h.Command));
  // Mux requests carry no address and port.
  if (h.Command != RequestCommand::Mux) {
    buf::BufferPtr b = buf::Buffer::New();
    if (auto e = common::protocol::AddressParser::vless().WriteAddressPort(*b, h.Address, h.Port))
      return err("failed to writer address and port").Base(e);
    out.insert(out.end(), b->Bytes().begin(), b->Bytes().end());
  }
  const size_t at = out.size();
  out.resize(at + padding);
  crypto::RandBytes(std::span(out).subspan(at, padding));
  // The check covers everything from `start`, random padding included, and is appended big-endian.
  const uint32_t fnv = crypto::Fnv1a32::Hash(std::span(out).subspan(start));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(fnv >> (24 - 8 * i)));
  return {};
}

Result<std::vector<uint8_t>> EncodeRequestHeader(const ClientSession& s, const common::protocol::RequestHeader& h,
                                                 const MemoryAccount& account, int64_t unix_seconds) {
  std::vector<uint8_t> plain;
  // The plaintext is built in its own buffer and then sealed into `out`, which is reserved for the
  // plaintext plus the fixed envelope overhead.
  if (auto e = EncodeRequestHeaderPlain(s, h, plain)) return e;
  std::vector<uint8_t> out;
  out.reserve(plain.size() + kEnvelopeOverhead);
  // The envelope is keyed with the account's command key, and unix_seconds goes into the auth ID.
  if (auto e = SealVMessAEADHeader(account.ID.CmdKey(), plain, unix_seconds, out)) return e;
  return out;
}

asio::awaitable<Status> BodyWriter::End() {
  // At most one of `sealed` and `plain` is set by EncodeBody, so at most one end marker is
  // written.
  if (sealed) co_return co_await sealed->WriteEndMarker();
  if (plain) co_return co_await plain->WriteEndMarker();
  co_return Status{};
}

Result<BodyWriter> EncodeRequestBody(const ClientSession& s, const common::protocol::RequestHeader& h,
                                     std::shared_ptr<buf::Writer> w) {
  // The request direction writes under the request body key and IV.
  return EncodeBody(s, h, s.request_body_key, s.request_body_iv, std::move(w));
}

Result<BodyWriter> EncodeBody(const ClientSession& s, const common::protocol::RequestHeader& h,
                              std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> iv,
                              std::shared_ptr<buf::Writer> w) {
  auto f = MakeFraming(s, h, key, iv);
  if (!f) return f.error();
  BodyWriter out;
  // `writer` is what callers write through; `sealed` or `plain` is kept so that End can reach the
  // end marker.
  if (f->raw) {
    out.writer = std::move(w);
  } else if (f->plain) {
    out.plain = std::make_shared<crypto::ChunkStreamWriter>(f->encoder, std::move(w));
    out.writer = out.plain;
  } else {
    out.sealed = std::make_shared<crypto::AuthenticationWriter>(f->auth, f->encoder, std::move(w), f->transfer, f->padding);
    out.writer = out.sealed;
  }
  return out;
}

Result<std::shared_ptr<buf::Reader>> DecodeResponseBody(const ClientSession& s, const common::protocol::RequestHeader& h,
                                                        std::shared_ptr<buf::BufferedReader> r) {
  // The response direction reads under the response key and IV, which NewClientSession derived
  // from the request ones.
  return DecodeBody(s, h, s.response_body_key, s.response_body_iv, std::move(r));
}

Result<std::shared_ptr<buf::Reader>> DecodeBody(const ClientSession& s, const common::protocol::RequestHeader& h,
                                                std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> iv,
                                                std::shared_ptr<buf::BufferedReader> r) {
  auto f = MakeFraming(s, h, key, iv);
  if (!f) return f.error();
  // A raw body is read straight from the buffered reader.
  if (f->raw) return std::shared_ptr<buf::Reader>(std::move(r));
  if (f->plain) return std::shared_ptr<buf::Reader>(std::make_shared<crypto::ChunkStreamReader>(f->decoder, std::move(r)));
  return std::shared_ptr<buf::Reader>(
      std::make_shared<crypto::AuthenticationReader>(f->auth, f->decoder, std::move(r), f->transfer, f->padding));
}

asio::awaitable<Result<common::protocol::ResponseHeader>> DecodeResponseHeader(ClientSession& s,
                                                                               std::shared_ptr<buf::BufferedReader> r) {
  // The length key and nonce come from the response key and IV under their own labels; only the
  // first 16 and 12 bytes of each 32-byte result are used.
  auto lk = KDF(s.response_body_key, {Label("AEAD Resp Header Len Key")});
  auto ln = KDF(s.response_body_iv, {Label("AEAD Resp Header Len IV")});
  uint8_t len_field[18];
  // Errors are collected in `failure` instead of being returned at once, so every failed envelope
  // step reaches the drain below.
  Error failure;
  std::vector<uint8_t> head;
  if (Error e = co_await ReadCounted(*r, len_field, s.drain_left)) {
    failure = err("Unable to Read Header Len").Base(e);
  } else {
    auto a = crypto::Aead::New(crypto::AeadKind::Aes128Gcm, std::span(lk).first(16));
    Result<size_t> n = a ? a->Open(std::span(ln).first(12), {}, len_field) : Result<size_t>(a.error());
    // The 18-byte field opens to a 2-byte big-endian length; any other plaintext size counts as
    // failure.
    if (!n || *n != 2) {
      failure = err("Failed To Decrypt Length");
    } else {
      // Example: length bytes 00 20 mean 32 header bytes plus a 16-byte tag, so 48 bytes are read.
      head.resize(((size_t{len_field[0]} << 8) | len_field[1]) + 16);
      if (Error e2 = co_await ReadCounted(*r, head, s.drain_left)) {
        failure = err("Unable to Read Header Data").Base(e2);
      } else {
        auto hk = KDF(s.response_body_key, {Label("AEAD Resp Header Key")});
        auto hn = KDF(s.response_body_iv, {Label("AEAD Resp Header IV")});
        auto b = crypto::Aead::New(crypto::AeadKind::Aes128Gcm, std::span(hk).first(16));
        Result<size_t> m = b ? b->Open(std::span(hn).first(12), {}, head) : Result<size_t>(b.error());
        // On success the tag is trimmed off, leaving only the plaintext header.
        if (!m) failure = err("Failed To Decrypt Payload");
        else head.resize(*m);
      }
    }
  }
  // Only envelope failures drain; the checks below return at once.
  if (failure) co_return co_await Drain(*r, s.drain_left, std::move(failure));

  // The four fixed bytes are the echoed header byte, the option, the command and the command's
  // length.
  if (head.size() < 4) co_return err("failed to read response header").AtWarning();
  // The first byte must equal the random byte this session sent in its request.
  if (head[0] != s.response_header)
    co_return err("unexpected response header. Expecting " + std::to_string(s.response_header) + " but actually " +
                  std::to_string(head[0]));
  common::protocol::ResponseHeader out;
  out.Option = head[1];
  out.Command = head[2];
  // A response command is read past and not acted upon.
  if (out.Command != 0 && head.size() < 4 + size_t{head[3]}) co_return err("failed to read response command");
  co_return out;
}

}  // namespace vexlo::proxy::vmess
