#pragma once
// The Trojan wire format: a clear-text request header (the password's SHA-224 in hex, CRLF, a
// command, the target, CRLF) in front of the payload; UDP datagrams framed one by one with
// their own endpoint and length. The server sends no header of its own.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "common/buf/buffered_reader.h"
#include "common/buf/io.h"
#include "common/net/destination.h"
#include "common/protocol/user.h"
#include "common/value_context.h"
#include "proxy/trojan/config.h"

namespace vexlo::proxy::trojan {

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
// The largest datagram payload a packet may announce.
inline constexpr int32_t kMaxPacketPayload = 8192;

class MemoryAccount final : public common::protocol::Account {
 public:
  std::string password;
  std::array<char, 56> key{};  // lower-case hex of SHA-224(password)

  bool Equals(const common::protocol::Account& other) const override;
  trojan::Account ToProto() const { return trojan::Account{password}; }
};

std::shared_ptr<const MemoryAccount> AsAccount(const trojan::Account& a);

// Appends the request header for `target` (its network picks the command) to `out`.
Status WriteHeader(common::buf::Buffer& out, const MemoryAccount& account, const common::net::Destination& target);

// Writes the header in front of the first bytes; an empty write sends the header alone.
class ConnWriter final : public common::buf::Writer {
 public:
  ConnWriter(std::shared_ptr<common::buf::Writer> w, common::net::Destination target,
             std::shared_ptr<const MemoryAccount> account)
      : w_(std::move(w)), target_(std::move(target)), account_(std::move(account)) {}

  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  bool header_sent() const { return header_sent_; }

 private:
  std::shared_ptr<common::buf::Writer> w_;
  common::net::Destination target_;
  std::shared_ptr<const MemoryAccount> account_;
  bool header_sent_ = false;
};

// Appends one UDP packet (endpoint, length, CRLF, payload) to `out`; "buffer is full" when it
// does not fit, leaving `out` as it was.
Status WritePacket(common::buf::Buffer& out, const common::net::Destination& dest, std::span<const uint8_t> payload);

// One packet per datagram, addressed to the datagram's own endpoint or else to the target. A
// datagram too large for one packet is dropped alone (logged), the flow goes on.
class PacketWriter final : public common::buf::Writer {
 public:
  PacketWriter(std::shared_ptr<common::buf::Writer> w, common::net::Destination target, common::ValueContext log)
      : w_(std::move(w)), target_(std::move(target)), log_(std::move(log)) {}
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<common::buf::Writer> w_;
  common::net::Destination target_;
  common::ValueContext log_;
};

// Reads one packet per call; each buffer carries the packet's endpoint. A packet announcing
// more than 8192 bytes is skipped (its bytes are read and dropped) and the next one is read.
class PacketReader final : public common::buf::Reader {
 public:
  PacketReader(std::shared_ptr<common::buf::BufferedReader> r, common::ValueContext log)
      : r_(std::move(r)), log_(std::move(log)) {}
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<common::buf::BufferedReader> r_;
  common::ValueContext log_;
};

}  // namespace vexlo::proxy::trojan
