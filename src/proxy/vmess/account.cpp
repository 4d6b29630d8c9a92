/*
 * Builds a VMess user's ID with its command key, compares accounts by the 16 ID bytes, and
 * converts between the configuration record and the in-memory account. The test flags round-trip
 * through `tests_enabled`: ToProto writes them as text, and AsAccount finds them by substring.
 */
#include "proxy/vmess/account.h"

#include "common/crypto/hash.h"

namespace vexlo::proxy::vmess {

namespace {
constexpr std::string_view kCmdKeyText = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
}

ID::ID(const common::uuid::UUID& uuid) : uuid_(uuid) {
  common::crypto::Hash h(common::crypto::HashKind::Md5);
  h.Update(uuid_.bytes);
  h.Update({reinterpret_cast<const uint8_t*>(kCmdKeyText.data()), kCmdKeyText.size()});
  auto d = h.Sum();
  // Copies the first 16 bytes of the digest.
  std::copy(d.bytes.begin(), d.bytes.begin() + 16, cmd_key_.begin());
}

bool MemoryAccount::Equals(const common::protocol::Account& other) const {
  auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o && o->ID.Equals(ID);
}

Account MemoryAccount::ToProto() const {
  vmess::Account a;
  a.id = ID.String();
  a.security_settings.type = Security;
  // Both flags set gives "AuthenticatedLength|NoTerminationSignal"; only the second gives
  // "NoTerminationSignal". AsAccount's substring search reads back either form.
  if (AuthenticatedLengthExperiment) a.tests_enabled = "AuthenticatedLength|";
  if (NoTerminationSignal) a.tests_enabled += "NoTerminationSignal";
  return a;
}

Result<std::shared_ptr<const MemoryAccount>> AsAccount(const Account& a) {
  auto id = common::uuid::ParseString(a.id);
  if (!id) return Error::New("proxy/vmess", "failed to parse ID").Base(id.error()).AtError();
  auto m = std::make_shared<MemoryAccount>(vmess::ID(*id));
  m->Security = common::protocol::GetSecurityType(a.security_settings.type);
  m->AuthenticatedLengthExperiment = a.tests_enabled.find("AuthenticatedLength") != std::string::npos;
  m->NoTerminationSignal = a.tests_enabled.find("NoTerminationSignal") != std::string::npos;
  return std::shared_ptr<const MemoryAccount>(std::move(m));
}

}  // namespace vexlo::proxy::vmess
