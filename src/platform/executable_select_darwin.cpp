#include <mach-o/dyld.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "core/path.h"
#include "platform/executable.h"

namespace velmorant::platform {

namespace {

// The working directory at start, taken before main() can change it.
const std::string& startWorkingDirectory() {
  static const std::string cwd = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
  }();
  return cwd;
}
[[maybe_unused]] const bool kTakenAtStart = !startWorkingDirectory().empty();

}  // namespace

Result<std::string> executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0)
    return Error::New("executable path unavailable");
  std::string path(buf.data());
  if (isAbsPath(path)) return path;
  if (startWorkingDirectory().empty()) return Error::New("working directory at start unknown");
  if (path.rfind("./", 0) == 0) path.erase(0, 2);
  return joinPath(startWorkingDirectory(), path);
}

}  // namespace velmorant::platform
