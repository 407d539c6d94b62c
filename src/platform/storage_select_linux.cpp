// Storage on Linux: syncfs on the file system of the path; no volume is asked
// about letter case (a casefolded ext4 folder tells it only through its
// attributes), so the probe decides.
#include <fcntl.h>
#include <unistd.h>

#include "core/files.h"
#include "platform/storage.h"

namespace velmorant::platform {

void startWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

Error syncFileSystem(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  if (::syncfs(fd->get()) != 0) return Error::Sys("syncfs", path, errno);
  return {};
}

std::optional<bool> volumeNamesAreCaseSensitive(const std::string&) { return std::nullopt; }

}  // namespace velmorant::platform
