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
#include "proxy/trojan/packet.h"

namespace vexlo::proxy::trojan {

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;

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

}  // namespace vexlo::proxy::trojan
