// Where the tests find the repository and the build: the checkout and build
// folders this test executable was configured for. Constant; any thread.
#pragma once

#include <string>

namespace velmorant::test {

const std::string& sourceDir();
const std::string& buildDir();

}  // namespace velmorant::test
