#pragma once
// The VLESS user account: its configuration record and its in-memory form.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/user.h"
#include "common/result.h"
#include "common/uuid/uuid.h"

namespace vexlo::proxy::vless {

// The Vision flow, and its variant that also lets UDP to port 443 through (sent on the wire as
// the plain flow).
inline constexpr std::string_view kFlowVision = "mirt-dobb-vision";
inline constexpr std::string_view kFlowVisionUDP443 = "mirt-dobb-vision-udp443";

// Padding parameters of the Vision flow when fewer than four are configured.
inline constexpr uint32_t kDefaultTestseed[4] = {900, 500, 900, 256};

struct Reverse {
  std::string tag;
};

struct Account {
  static constexpr std::string_view kTypeName = "fenk.proxy.vless.Account";
  std::string id;
  std::string flow;
  std::string encryption;
  uint32_t xor_mode = 0;
  uint32_t seconds = 0;
  std::string padding;
  std::optional<Reverse> reverse;
  uint32_t testpre = 0;
  std::vector<uint32_t> testseed;
};

class MemoryAccount final : public common::protocol::Account {
 public:
  common::uuid::UUID id;
  std::string flow;
  std::string encryption;
  uint32_t xor_mode = 0;
  uint32_t seconds = 0;
  std::string padding;
  std::optional<vless::Reverse> reverse;
  uint32_t testpre = 0;
  std::vector<uint32_t> testseed;

  // Equal only to another VLESS account with the same ID bytes.
  bool Equals(const common::protocol::Account& other) const override;
  // The configuration record, with the ID in canonical text form.
  vless::Account ToProto() const;
};

// Parses the ID ("failed to parse ID" with the parser's error as cause).
Result<std::shared_ptr<const MemoryAccount>> AsAccount(const Account& a);

}  // namespace vexlo::proxy::vless
