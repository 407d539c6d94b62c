// Storage on macOS: sync() schedules every dirty buffer, and F_FULLFSYNC waits
// until the drive holds them (fsync alone may leave them in the drive's
// cache); the volume itself says whether it tells letter case apart.
#include <fcntl.h>
#include <unistd.h>

#include "core/files.h"
#include "platform/storage.h"

namespace velmorant::platform {

void startWriteback(int) {}

Error syncFileSystem(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  ::sync();
  if (::fcntl(fd->get(), F_FULLFSYNC) != 0 && ::fsync(fd->get()) != 0) {
    return Error::Sys("fsync", path, errno);
  }
  return {};
}

std::optional<bool> volumeNamesAreCaseSensitive(const std::string& dir) {
  long answer = ::pathconf(dir.c_str(), _PC_CASE_SENSITIVE);
  if (answer < 0) return std::nullopt;
  return answer != 0;
}

}  // namespace velmorant::platform
