// Whether a folder's names tell letter case apart: the volume's answer, else a
// probe file. Shared by every platform.
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/path.h"
#include "core/temp_file.h"
#include "core/text.h"
#include "platform/storage.h"

namespace velmorant::platform {

namespace {

std::string nearestExistingDirectory(const std::string& path) {
  std::string dir = cleanPath(path);
  while (!isDirectory(dir)) {
    std::string parent = dirName(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return dir;
}

std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A file with lower-case letters in its name, looked up by the name in upper
// case: found as the same file only where case is ignored.
Result<bool> probeNamesAreCaseSensitive(const std::string& dir) {
  auto probe = createTempFileBeside(joinPath(dir, ".case-probe"), 0600);
  if (!probe) return probe.error();
  struct stat created {};
  struct stat upper {};
  const bool sameFile =
      ::fstat(probe->fd.get(), &created) == 0 &&
      ::lstat(joinPath(dir, upperASCII(baseName(probe->path))).c_str(), &upper) == 0 &&
      created.st_dev == upper.st_dev && created.st_ino == upper.st_ino;
  (void)probe->fd.close();
  ::unlink(probe->path.c_str());
  return !sameFile;
}

}  // namespace

Result<bool> namesAreCaseSensitive(const std::string& path) {
  const std::string dir = nearestExistingDirectory(path);
  if (auto answer = volumeNamesAreCaseSensitive(dir)) return *answer;
  return probeNamesAreCaseSensitive(dir);
}

}  // namespace velmorant::platform
