// macOS's /usr/bin/python3 is only a stub until the Command Line Tools are
// installed: run, it opens the system's install dialog and fails. The
// installer asks first, without a dialog, and names what to install.
// Blocks while xcode-select runs; any thread.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace velmorant::install {

// Where the platform keeps such a stub ("/usr/bin/python3" on macOS; empty
// where there is none).
std::string_view pythonStubPath();

// An error naming what to install when `python` is the stub at `stubPath`
// and `xcode-select -p` (looked up on PATH) finds no developer tools; no
// error otherwise, and none when stubPath is empty.
Error refusePythonStub(std::string_view python, std::string_view stubPath, const Context& ctx);

}  // namespace velmorant::install
