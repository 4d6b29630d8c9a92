/*
 * The TCP side of Shadowsocks 2022, made of RequestWriter and ResponseReader. RequestWriter's
 * first write sends a random salt, the identity headers, the sealed fixed header and the sealed
 * variable header carrying as much payload as fits; later writes go through an
 * AuthenticationWriter that shares the same authenticator. ResponseReader's first read takes the
 * server's salt and headers, checks the type, timestamp and echoed request salt, and returns the
 * first payload; later reads go through an AuthenticationReader. Both share the TcpSession, whose
 * request salt, stored by the writer, is what the reader compares against.
 */
#include "proxy/shadowsocks_2022/protocol.h"

#include <algorithm>

#include "common/buf/io_errors.h"
#include "common/crypto/auth.h"
#include "common/crypto/blake3.h"
#include "common/crypto/rand.h"
#include "common/protocol/address_parser.h"
#include "proxy/shadowsocks_2022/bytes.h"

namespace vexlo::proxy::shadowsocks_2022 {

namespace {

constexpr std::string_view kIdentitySubkey = "shadowsocks 2022 identity subkey";
constexpr size_t kTag = common::crypto::kAeadTagSize;

namespace buf = common::buf;
namespace crypto = common::crypto;
using common::protocol::AddressParser;
using internal::CheckTime;
using internal::Concat;
using internal::GetU64;
using internal::PutU64;

Error err(std::string text) { return internal::Err(std::move(text)); }

// Reads exactly out.size() bytes.
asio::awaitable<Status> ReadExact(std::shared_ptr<buf::BufferedReader> r, std::span<uint8_t> out) {
  // A clean EOF before any byte is returned as it is; every other failure, including EOF partway
  // through, becomes UnexpectedEof.
  for (size_t got = 0; got < out.size();) {
    auto io = co_await r->Read(out.subspan(got));
    if (io.err) co_return got == 0 && buf::IsEof(io.err) ? io.err : buf::UnexpectedEof();
    got += io.n;
  }
  co_return Status{};
}

}  // namespace

void AppendIdentityHeaders(const Method& m, std::span<const uint8_t> salt, std::vector<uint8_t>& out) {
  // One header for each key except the last, so a single key adds none.
  for (size_t i = 0; i + 1 < m.keys.size(); ++i) {
    uint8_t subkey[32];
    // The identity subkey comes from keys[i] and the salt; under it the hash of the next key is
    // encrypted as one AES block, giving 16 bytes per header.
    crypto::Blake3::DeriveKey(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kIdentitySubkey.data()),
                                                       kIdentitySubkey.size()),
                              Concat(m.keys[i], salt), {subkey, m.key_size});
    auto ecb = crypto::AesEcb::New({subkey, m.key_size});
    std::array<uint8_t, 16> block = m.key_hashes[i];
    ecb->Encrypt(block);
    out.insert(out.end(), block.begin(), block.end());
  }
}

RequestWriter::RequestWriter(std::shared_ptr<TcpSession> s, std::shared_ptr<buf::Writer> w,
                             common::net::Destination target)
    : s_(std::move(s)), w_(std::move(w)), target_(std::move(target)) {}

asio::awaitable<Status> RequestWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  // After the first call the header is already out, and chunks_ carries all further data.
  if (chunks_) co_return co_await chunks_->WriteMultiBuffer(std::move(mb));
  const Method& m = *s_->method;
  // Salt, identity headers and the sealed fixed header.
  std::vector<uint8_t> salt(m.key_size);
  crypto::RandBytes(salt);
  // Stored in the session so ResponseReader can check that the server echoes it back.
  s_->request_salt = salt;
  auto aead = m.SessionAead(salt);
  if (!aead) co_return aead.error();
  // One authenticator with a counting 12-byte nonce seals the fixed header, then the variable
  // header, then every chunk, so these seals must happen in exactly this order.
  auto auth = std::make_shared<crypto::AEADAuthenticator>(std::move(*aead), crypto::CountingNonce(12));

  // The variable header: target, padding, and as much of the first payload as one buffer holds.
  buf::BufferPtr var = buf::Buffer::New();
  if (auto e = AddressParser::socks().WriteAddressPort(*var, target_.address, target_.port))
    co_return err("failed to write address").Base(e);
  // Space left in the buffer after the address, minus the two padding-length bytes and the tag
  // still to be added; the first payload can take at most this much.
  const int32_t room = var->Cap() - var->Len() - 2 - static_cast<int32_t>(kTag);
  const int32_t initial = static_cast<int32_t>(std::min<int64_t>(mb.Len(), room));
  uint16_t padding = 0;
  // Padding is random and nonzero only when the header carries no payload; when payload is
  // present, the padding length is written as zero.
  if (initial == 0) padding = static_cast<uint16_t>(crypto::RandBetween(1, kMaxPadding + 1));
  uint8_t pad_len[2] = {static_cast<uint8_t>(padding >> 8), static_cast<uint8_t>(padding)};
  var->Write(pad_len);
  if (padding > 0) {
    auto p = var->Extend(padding);
    if (!p) co_return p.error();
    crypto::RandBytes(*p);
  }
  if (initial > 0) {
    auto p = var->Extend(initial);
    if (!p) co_return p.error();
    // Moves the first initial bytes out of mb into the header; whatever remains goes out as chunks
    // afterwards.
    buf::SplitBytes(mb, *p);
  }
  // Length of the variable header without its tag, as the fixed header records it.
  const size_t var_len = static_cast<size_t>(var->Len());

  std::vector<uint8_t> head = salt;
  AppendIdentityHeaders(m, salt, head);
  const size_t fixed_at = head.size();
  // Fixed header: type, an 8-byte timestamp, a 2-byte big-endian variable-header length, then the
  // tag.
  head.resize(fixed_at + 11 + kTag);
  head[fixed_at] = kHeaderTypeClient;
  PutU64(&head[fixed_at + 1], static_cast<uint64_t>(m.now()));
  head[fixed_at + 9] = static_cast<uint8_t>(var_len >> 8);
  head[fixed_at + 10] = static_cast<uint8_t>(var_len);
  if (auto e = auth->Seal(std::span<uint8_t>(head).subspan(fixed_at), 11)) co_return e;
  auto tag = var->Extend(static_cast<int32_t>(kTag));
  if (!tag) co_return tag.error();
  if (auto e = auth->Seal(var->Bytes(), var_len)) co_return e;

  buf::MultiBuffer out;
  buf::MergeBytes(out, head);
  out.push_back(std::move(var));
  chunks_ = std::make_shared<crypto::AuthenticationWriter>(auth, std::make_shared<crypto::AEADChunkSizeParser>(auth),
                                                           w_, crypto::TransferType::Stream);
  // Salt, identity headers, fixed header and variable header all go out in a single write.
  if (auto e = co_await w_->WriteMultiBuffer(std::move(out))) co_return e;
  if (mb.IsEmpty()) co_return Status{};
  co_return co_await chunks_->WriteMultiBuffer(std::move(mb));
}

asio::awaitable<buf::ReadResult> ResponseReader::ReadMultiBuffer() {
  if (chunks_) co_return co_await chunks_->ReadMultiBuffer();
  co_return co_await ReadHeader();
}

asio::awaitable<buf::ReadResult> ResponseReader::ReadHeader() {
  const Method& m = *s_->method;
  auto fail = [](Error e) { return buf::ReadResult{{}, std::move(e)}; };
  std::vector<uint8_t> salt(m.key_size);
  // ReadExact returns EOF only when no byte came at all; here that case is also reported as
  // UnexpectedEof.
  if (auto e = co_await ReadExact(r_, salt)) {
    // A server that hangs up without a word has refused us.
    co_return fail(err("failed to read response salt").Base(buf::IsEof(e) ? buf::UnexpectedEof() : e));
  }
  auto aead = m.SessionAead(salt);
  if (!aead) co_return fail(aead.error());
  auto auth = std::make_shared<crypto::AEADAuthenticator>(std::move(*aead), crypto::CountingNonce(12));
  // Type, timestamp, the echoed request salt of key_size bytes, the first payload length, then the
  // tag: for a 16-byte key, 27 bytes plus the tag.
  std::vector<uint8_t> fixed(1 + 8 + m.key_size + 2 + kTag);
  if (auto e = co_await ReadExact(r_, fixed)) co_return fail(err("failed to read response header").Base(e));
  if (auto n = auth->Open(fixed); !n) co_return fail(err("failed to open response header").Base(n.error()));
  if (fixed[0] != kHeaderTypeServer) co_return fail(err("bad header type " + std::to_string(fixed[0])));
  if (auto e = CheckTime(m, GetU64(&fixed[1]))) co_return fail(e);
  if (!std::equal(s_->request_salt.begin(), s_->request_salt.end(), fixed.begin() + 9))
    co_return fail(err("bad request salt"));
  // Big-endian first-payload length, stored right after the echoed salt.
  const size_t length = (fixed[9 + m.key_size] << 8) | fixed[10 + m.key_size];
  std::vector<uint8_t> first(length + kTag);
  if (auto e = co_await ReadExact(r_, first)) co_return fail(err("failed to read first payload").Base(e));
  if (auto n = auth->Open(first); !n) co_return fail(err("failed to open first payload").Base(n.error()));
  // The chunk reader shares the authenticator, so its nonce count continues after the header and
  // the first payload.
  chunks_ = std::make_shared<crypto::AuthenticationReader>(auth, std::make_shared<crypto::AEADChunkSizeParser>(auth),
                                                           r_, crypto::TransferType::Stream);
  buf::ReadResult out;
  // Only the first length bytes are kept; the tag at the end of first is dropped.
  buf::MergeBytes(out.mb, std::span<const uint8_t>(first.data(), length));
  co_return out;
}

}  // namespace vexlo::proxy::shadowsocks_2022
