/*
 * Builds a connection header wrapper from a typed record through the object registry, using an
 * empty value context, and checks that the object made implements ConnectionAuthenticator.
 */
#include "transport/internet/header.h"

#include "common/registry.h"

namespace vexlo::transport::internet {

Result<std::shared_ptr<ConnectionAuthenticator>> CreateConnectionAuthenticator(const common::serial::AnyRecord& record) {
  auto obj = common::CreateObject(common::ValueContext(), record);
  if (!obj) return obj.error();
  auto auth = std::dynamic_pointer_cast<ConnectionAuthenticator>(*obj);
  if (!auth) return Error::New("transport/internet", "not a ConnectionAuthenticator");
  return auth;
}

}  // namespace vexlo::transport::internet
