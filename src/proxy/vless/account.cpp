/*
 * Converts between the VLESS account record and MemoryAccount by copying each field across. The ID
 * is the only field that is parsed, so it is the only way conversion can fail.
 */
#include "proxy/vless/account.h"

namespace vexlo::proxy::vless {

bool MemoryAccount::Equals(const common::protocol::Account& other) const {
  auto* o = dynamic_cast<const MemoryAccount*>(&other);
  // Only the IDs are compared; flow, encryption and the other fields do not affect equality.
  return o && o->id == id;
}

Account MemoryAccount::ToProto() const {
  vless::Account a;
  a.id = id.String();
  a.flow = flow;
  a.encryption = encryption;
  a.xor_mode = xor_mode;
  a.seconds = seconds;
  a.padding = padding;
  a.reverse = reverse;
  a.testpre = testpre;
  a.testseed = testseed;
  return a;
}

Result<std::shared_ptr<const MemoryAccount>> AsAccount(const Account& a) {
  auto id = common::uuid::ParseString(a.id);
  // An ID that does not parse rejects the whole account, and nothing is built.
  if (!id) return Error::New("proxy/vless", "failed to parse ID").Base(id.error()).AtError();
  auto m = std::make_shared<MemoryAccount>();
  m->id = *id;
  m->flow = a.flow;
  m->encryption = a.encryption;
  m->xor_mode = a.xor_mode;
  m->seconds = a.seconds;
  m->padding = a.padding;
  m->reverse = a.reverse;
  m->testpre = a.testpre;
  m->testseed = a.testseed;
  return std::shared_ptr<const MemoryAccount>(std::move(m));
}

}  // namespace vexlo::proxy::vless
