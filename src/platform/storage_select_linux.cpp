// Durable bulk writes on Linux: syncfs on the file system of the path.
#include <fcntl.h>
#include <unistd.h>

#include "core/files.h"
#include "platform/storage.h"

namespace velmorant::platform {

Error syncFileSystem(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  if (::syncfs(fd->get()) != 0) return Error::Sys("syncfs", path, errno);
  return {};
}

}  // namespace velmorant::platform
