#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/executable.h"

namespace velmorant::platform {

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::Sys("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace velmorant::platform
