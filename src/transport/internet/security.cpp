/*
 * Keeps one process-wide registry of security layers keyed by settings type name; registering adds
 * an entry under that name, and lookups return the entry or null.
 */
#include "transport/internet/security.h"

#include "transport/internet/named_registry.h"

namespace vexlo::transport::internet {

namespace {

// A function-local static, so the registry already exists whenever the first registration runs.
NamedRegistry<SecurityLayer>& layers() {
  static NamedRegistry<SecurityLayer> r;
  return r;
}

}  // namespace

Status RegisterSecurityLayer(std::string type_name, SecurityLayer layer) {
  std::string duplicate = "security " + type_name + " already registered";
  return layers().Add(std::move(type_name), std::move(layer), std::move(duplicate));
}

const SecurityLayer* FindSecurityLayer(std::string_view type_name) {
  return layers().Find(type_name);
}

}  // namespace vexlo::transport::internet
