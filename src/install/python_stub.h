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

// The python3 that the installer builds the environment with: the first on
// searchPath (a PATH value) that is not a refused stub, so that a Python of
// Homebrew's is taken where /usr/bin/python3 is only the stub. Errors: the
// search's "executable file not found" (isNotExist) when there is none, the
// stub's refusal when only the stub was found, the context's.
Result<std::string> findPython3(const Context& ctx, std::string_view searchPath,
                                std::string_view stubPath);
// On the daemon's tool search path (platform::toolSearchPath()), passing
// over this platform's stub.
Result<std::string> findPython3(const Context& ctx);

}  // namespace velmorant::install
