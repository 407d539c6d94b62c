// The path of the running executable, as the system reports it. Any thread.
#pragma once

#include <string>

#include "core/error.h"

namespace velmorant::platform {

// An absolute path (a relative start path is joined to the working directory
// the process had at its start); symbolic links may remain.
Result<std::string> executablePath();

}  // namespace velmorant::platform
