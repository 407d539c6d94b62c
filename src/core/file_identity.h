// What tells one file from another, or from itself rewritten. Pure, or one
// fstat; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "core/error.h"

namespace velmorant {

// A file whose identity is the same before and after it was read was read
// whole and as it stood.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identityOf(const struct stat& st);
// fstat's; errors read "stat PATH: reason".
Result<FileIdentity> identityOf(int fd, const std::string& path);
// The modification time as seconds and nanoseconds (st_mtim on Linux,
// st_mtimespec on macOS).
struct timespec modificationTime(const struct stat& st);

}  // namespace velmorant
