#include <unistd.h>

#include <climits>

#include "core/format.h"
#include "platform/executable.h"
#include "platform/platform.h"

namespace velmorant::platform {

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Error::Sys("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

// This build's machine, as the ELF header names it.
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = 62;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = 183;
#else
#error "no ELF machine number for this architecture"
#endif

}  // namespace

Error checkNativeExecutable(const std::string& path) {
  auto header = readExecutableHeader(path);
  if (!header) return header.error();
  if (isELFExecutable(*header, kMachine)) return {};
  return errorf("%s is not a %s/%s executable (%s)", path, osName(), archName(),
                describeExecutableHeader(*header));
}

}  // namespace velmorant::platform
