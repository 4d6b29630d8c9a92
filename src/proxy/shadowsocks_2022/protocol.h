#pragma once
// The Shadowsocks 2022 edition: base64 pre-shared keys (identity keys first, the user's key
// last), BLAKE3-derived session subkeys, identity headers for AES methods, a sealed fixed and
// variable request header in front of the chunk stream, and a response header that echoes the
// request salt; UDP as sealed packets with session and packet IDs (AES: an ECB-encrypted
// separate header; ChaCha: XChaCha20-Poly1305 under the key itself).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/buf/buffered_reader.h"
#include "common/buf/io.h"
#include "common/crypto/aead.h"
#include "common/crypto/cipher.h"
#include "common/net/destination.h"

namespace vexlo::proxy::shadowsocks_2022 {

inline constexpr std::string_view kMethodAes128 = "2022-blake3-aes-128-gcm";
inline constexpr std::string_view kMethodAes256 = "2022-blake3-aes-256-gcm";
inline constexpr std::string_view kMethodChacha = "2022-blake3-chacha20-poly1305";

inline constexpr uint8_t kHeaderTypeClient = 0;
inline constexpr uint8_t kHeaderTypeServer = 1;
// How far a peer's clock may be from ours.
inline constexpr int64_t kMaxTimeDifference = 30;
// Padding of a request that carries no payload: 1 to this many bytes.
inline constexpr int kMaxPadding = 900;

// Seconds since the epoch; tests move it.
using Clock = std::function<int64_t()>;
int64_t SystemSeconds();

struct Method {
  std::string name;
  common::crypto::AeadKind aead{};
  size_t key_size = 0;
  std::vector<std::vector<uint8_t>> keys;  // identity keys, then the user's key
  // BLAKE3(keys[i])[0..16] for i >= 1: what the identity header for keys[i - 1] carries.
  std::vector<std::array<uint8_t, 16>> key_hashes;
  Clock now = SystemSeconds;

  bool IsAes() const { return aead != common::crypto::AeadKind::ChaCha20Poly1305; }
  const std::vector<uint8_t>& UserKey() const { return keys.back(); }
  // The AEAD of BLAKE3-derive-key("shadowsocks 2022 session subkey", user key || salt).
  Result<common::crypto::Aead> SessionAead(std::span<const uint8_t> salt) const;
};

// "unknown method " + name; "missing psk"; otherwise a key that is not base64 of the method's
// key size, or several keys with ChaCha, is the error of the key text.
Result<std::shared_ptr<Method>> NewMethod(std::string_view name, std::string_view key_text);

// Appends the identity headers for a TCP connection with request salt `salt` (none with one key).
void AppendIdentityHeaders(const Method& m, std::span<const uint8_t> salt, std::vector<uint8_t>& out);

// What the request writer and the response reader of one connection share.
struct TcpSession {
  std::shared_ptr<const Method> method;
  std::vector<uint8_t> request_salt;
};

// The request stream: the first write (an empty one too) sends salt, identity headers and the
// two sealed headers carrying the target and the first payload (or random padding when there is
// none); later writes are chunks.
class RequestWriter final : public common::buf::Writer {
 public:
  RequestWriter(std::shared_ptr<TcpSession> s, std::shared_ptr<common::buf::Writer> w, common::net::Destination target);
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  bool HeaderSent() const { return chunks_ != nullptr; }

 private:
  std::shared_ptr<TcpSession> s_;
  std::shared_ptr<common::buf::Writer> w_;
  common::net::Destination target_;
  std::shared_ptr<common::buf::Writer> chunks_;
};

// The response stream: checks the server's header (type, time, echoed salt) before the first
// payload, then opens chunks.
class ResponseReader final : public common::buf::Reader {
 public:
  ResponseReader(std::shared_ptr<TcpSession> s, std::shared_ptr<common::buf::BufferedReader> r)
      : s_(std::move(s)), r_(std::move(r)) {}
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;

 private:
  asio::awaitable<common::buf::ReadResult> ReadHeader();
  std::shared_ptr<TcpSession> s_;
  std::shared_ptr<common::buf::BufferedReader> r_;
  std::shared_ptr<common::buf::Reader> chunks_;
};

// Accepts each packet ID once, within a window behind the highest seen.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;
  bool Check(uint64_t id) const;
  void Add(uint64_t id);

 private:
  uint64_t last_ = 0;
  bool any_ = false;
  std::array<uint64_t, kSize / 64> bits_{};
};

// What a server packet says once opened: its source and where the payload starts.
struct ServerBody {
  common::net::Address address;
  common::net::Port port = 0;
  size_t payload_at = 0;
};
// Checks an opened server packet body (after the IDs): type, time, our session ID, padding and
// the source address.
Result<ServerBody> ParseServerBody(const Method& m, uint64_t session_id, std::span<const uint8_t> body);

// One client UDP session: its ID, the next packet ID, and the server sessions answering it.
class UdpSession {
 public:
  static Result<std::unique_ptr<UdpSession>> New(std::shared_ptr<const Method> m);
  // One packet for `dest` in a new buffer; a datagram that does not fit one is "packet too large".
  Result<common::buf::BufferPtr> Encode(const common::net::Destination& dest, std::span<const uint8_t> payload);
  // Opens a server packet in place: afterwards `b` holds the payload and b.UDP its source.
  Status Decode(common::buf::Buffer& b);

 private:
  struct Server {
    uint64_t id = 0;
    std::optional<common::crypto::Aead> aead;  // AES only
    ReplayWindow window;
  };
  UdpSession() = default;
  Server* FindServer(uint64_t id);

  std::shared_ptr<const Method> m_;
  uint64_t session_id_ = 0;
  uint64_t packet_id_ = 0;
  std::optional<common::crypto::Aead> aead_;      // AES: subkey of our session; ChaCha: XChaCha of the key
  std::optional<common::crypto::AesEcb> header_;  // AES: separate headers out (first key)
  std::optional<common::crypto::AesEcb> user_;    // AES: separate headers in (the user's key)
  std::vector<common::crypto::AesEcb> identity_;  // AES: per identity key
  std::vector<Server> servers_;                   // the last few, newest last
};

}  // namespace vexlo::proxy::shadowsocks_2022
