#include "install/python_stub.h"

#include <string>

#include "core/format.h"
#include "platform/platform.h"
#include "process/process.h"

namespace velmorant::install {

std::string_view pythonStubPath() { return platform::osName() == "darwin" ? "/usr/bin/python3" : ""; }

Error refusePythonStub(std::string_view python, std::string_view stubPath, const Context& ctx) {
  if (stubPath.empty() || python != stubPath) return {};
  process::Command cmd;
  cmd.program = "xcode-select";
  cmd.args = {"-p"};
  cmd.context = ctx;
  auto selected = process::combinedOutput(std::move(cmd));
  if (!selected.error) return {};
  if (selected.error.isCanceled()) return selected.error;
  return errorf(
      "нужен python3: %s — заглушка без Command Line Tools (macOS: xcode-select --install или "
      "brew install python@3.12)",
      python);
}

Result<std::string> findPython3(const Context& ctx, std::string_view searchPath,
                                std::string_view stubPath) {
  Error refused;
  auto found = process::lookPathIn("python3", searchPath, [&](const std::string& candidate) {
    if (refused.isCanceled()) return false;
    Error e = refusePythonStub(candidate, stubPath, ctx);
    if (!e) return true;
    refused = std::move(e);
    return false;
  });
  if (found || !refused) return found;
  return refused;
}

Result<std::string> findPython3(const Context& ctx) {
  return findPython3(ctx, platform::toolSearchPath(), pythonStubPath());
}

}  // namespace velmorant::install
