/*
 * Shared reading and checking for the outbounds that reach one password-protected server.
 */
#include "infra/conf/one_server.h"

#include "common/errors/logging.h"

namespace vexlo::infra::conf {

// Returns the same reader, so the caller can chain its own members and finish with Done.
ObjectReader& ReadPasswordServer(ObjectReader& r, PasswordServer& s) {
  return r("address", s.address)("port", s.port)("level", s.level)("email", s.email)("password", s.password);
}

Status CheckOneServer(const OneServerNames& names, size_t count, const PasswordServer* first) {
  // The deprecation warning is logged on every call, before any check and even when all checks
  // pass.
  common::errors::LogWarning(common::ValueContext(), kPackage, "The feature ", names.feature,
                             " is deprecated, not recommended for using and might be removed. Please migrate to ",
                             names.instead, " as soon as possible.");
  const std::string p(names.protocol);
  if (count != 1)
    return Error::New(kPackage, p + " settings: \"servers\" should have one and only one member. Multiple endpoints in "
                                    "\"servers\" should use multiple " +
                                    p + " outbounds and routing balancer instead");
  // The count check runs first, so `first` is dereferenced only once exactly one server is known
  // to exist. A null `first` with a count of 0 is never touched.
  if (!first->address) return Error::New(kPackage, p + " server address is not set.");
  if (first->port == 0) return Error::New(kPackage, "Invalid " + p + " port.");
  if (first->password.empty()) return Error::New(kPackage, p + " password is not specified.");
  return {};
}

}  // namespace vexlo::infra::conf
