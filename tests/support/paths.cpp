#include "support/paths.h"

namespace vexlo::test {

const std::string& SourceDir() {
  static const std::string dir = VEXLO_SOURCE_DIR;
  return dir;
}

const std::string& BuildDir() {
  static const std::string dir = VEXLO_BUILD_DIR;
  return dir;
}

}  // namespace vexlo::test
