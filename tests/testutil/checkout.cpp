#include "testutil/checkout.h"

// The two folders reach the code only here, so that every other test file
// compiles to the same object in every checkout and build folder (and
// compiler caches share it).
namespace velmorant::test {

const std::string& sourceDir() {
  static const std::string dir = VELMORANT_SOURCE_DIR;
  return dir;
}

const std::string& buildDir() {
  static const std::string dir = VELMORANT_BUILD_DIR;
  return dir;
}

}  // namespace velmorant::test
