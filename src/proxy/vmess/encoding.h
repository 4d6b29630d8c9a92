#pragma once
// The VMess client session codec: per-connection body keys, the sealed request header, the
// response header check, and the body writers and readers for each security type.
//
// Known weaknesses of the wire format, kept for compatibility:
// - body nonces carry a 16-bit counter: after 65536 chunks in one direction the nonces repeat
//   under the same key;
// - with authenticated length both directions seal their length fields with one key and one
//   nonce base (from the request side), so the n-th length field of each direction shares its
//   nonce.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/buf/buffered_reader.h"
#include "common/buf/io.h"
#include "common/crypto/auth.h"
#include "common/protocol/headers.h"
#include "proxy/vmess/account.h"

namespace vexlo::proxy::vmess {

// Request option bits.
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

struct ClientSession {
  std::array<uint8_t, 16> request_body_key{};
  std::array<uint8_t, 16> request_body_iv{};
  std::array<uint8_t, 16> response_body_key{};
  std::array<uint8_t, 16> response_body_iv{};
  uint8_t response_header = 0;
  // Bytes a failed response header may still read before the connection is dropped.
  int64_t drain_left = 0;
};

// CRC-64 (ISO) of HMAC-SHA256 over the UUID bytes: seeds the drain limit, so a given user
// always drains alike.
uint64_t BehaviourSeed(const ID& id);
ClientSession NewClientSession(uint64_t behaviour_seed);

// The plaintext request header (with its FNV-1a check) appended to `out`.
Status EncodeRequestHeaderPlain(const ClientSession& s, const common::protocol::RequestHeader& h,
                                std::vector<uint8_t>& out);
// The sealed envelope of the request header, as it goes on the wire.
Result<std::vector<uint8_t>> EncodeRequestHeader(const ClientSession& s, const common::protocol::RequestHeader& h,
                                                 const MemoryAccount& account, int64_t unix_seconds);

// The request body writer. `End` puts the end-of-stream chunk on the wire (a raw body has none).
struct BodyWriter {
  std::shared_ptr<common::buf::Writer> writer;
  std::shared_ptr<common::crypto::AuthenticationWriter> sealed;
  std::shared_ptr<common::crypto::ChunkStreamWriter> plain;
  asio::awaitable<Status> End();
};
// One direction's body writer and reader under `key` and `iv` (the request side's or the
// response side's); the length-sealing key of authenticated length always comes from the
// request side.
Result<BodyWriter> EncodeBody(const ClientSession& s, const common::protocol::RequestHeader& h,
                              std::span<const uint8_t, 16> key, std::span<const uint8_t, 16> iv,
                              std::shared_ptr<common::buf::Writer> w);
Result<std::shared_ptr<common::buf::Reader>> DecodeBody(const ClientSession& s, const common::protocol::RequestHeader& h,
                                                        std::span<const uint8_t, 16> key,
                                                        std::span<const uint8_t, 16> iv,
                                                        std::shared_ptr<common::buf::BufferedReader> r);

Result<BodyWriter> EncodeRequestBody(const ClientSession& s, const common::protocol::RequestHeader& h,
                                     std::shared_ptr<common::buf::Writer> w);

// Opens and checks the response header envelope; on failure the connection is drained first.
asio::awaitable<Result<common::protocol::ResponseHeader>> DecodeResponseHeader(
    ClientSession& s, std::shared_ptr<common::buf::BufferedReader> r);
Result<std::shared_ptr<common::buf::Reader>> DecodeResponseBody(const ClientSession& s,
                                                                const common::protocol::RequestHeader& h,
                                                                std::shared_ptr<common::buf::BufferedReader> r);

}  // namespace vexlo::proxy::vmess
