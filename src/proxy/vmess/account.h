#pragma once
// The VMess user account: its configuration record, the user ID with its command key, and the
// in-memory account the outbound works with.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/protocol/headers.h"
#include "common/protocol/user.h"
#include "common/result.h"
#include "common/uuid/uuid.h"

namespace vexlo::proxy::vmess {

struct SecurityConfig {
  common::protocol::SecurityType type = common::protocol::SecurityType::UNKNOWN;
};

struct Account {
  static constexpr std::string_view kTypeName = "fenk.proxy.vmess.Account";
  std::string id;
  SecurityConfig security_settings;
  std::string tests_enabled;
};

// A user ID and the key that seals its request headers: MD5 over the 16 UUID bytes followed by
// a fixed 36-byte text.
class ID {
 public:
  explicit ID(const common::uuid::UUID& uuid);
  const common::uuid::UUID& UUID() const { return uuid_; }
  std::span<const uint8_t> Bytes() const { return uuid_.bytes; }
  std::span<const uint8_t, 16> CmdKey() const { return cmd_key_; }
  bool Equals(const ID& o) const { return uuid_.bytes == o.uuid_.bytes; }
  std::string String() const { return uuid_.String(); }

 private:
  common::uuid::UUID uuid_;
  std::array<uint8_t, 16> cmd_key_{};
};

class MemoryAccount final : public common::protocol::Account {
 public:
  explicit MemoryAccount(vmess::ID id) : ID(std::move(id)) {}
  vmess::ID ID;
  // Never AUTO or UNKNOWN: resolved to a cipher when the account is made.
  common::protocol::SecurityType Security = common::protocol::SecurityType::AES128_GCM;
  bool AuthenticatedLengthExperiment = false;
  bool NoTerminationSignal = false;

  bool Equals(const common::protocol::Account& other) const override;
  vmess::Account ToProto() const;
};

// "failed to parse ID" (error severity) with the parser's error as cause.
Result<std::shared_ptr<const MemoryAccount>> AsAccount(const Account& a);

}  // namespace vexlo::proxy::vmess
