#pragma once
// Where this checkout and its build folder are. Kept out of every other compile so that a test's
// object does not depend on the folder the tree was cloned into (a fresh clone reuses the cache).
#include <string>

namespace vexlo::test {

const std::string& SourceDir();  // the source tree's root
const std::string& BuildDir();   // the build folder the tests run from

}  // namespace vexlo::test
