/*
 * Holds the single process-wide ExtensionBuilders instance and the shared "not supported by this
 * build" error.
 */
#include "infra/conf/extensions.h"

namespace vexlo::infra::conf {

ExtensionBuilders& Extensions() {
  static ExtensionBuilders b;
  return b;
}

Error Unsupported(std::string_view what) { return Error::New(kPackage, std::string(what) + " is not supported by this build"); }

}  // namespace vexlo::infra::conf
