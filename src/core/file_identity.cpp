#include "core/file_identity.h"

#include <cerrno>

namespace velmorant {

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct timespec changeTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}

}  // namespace

struct timespec modificationTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, nanoseconds(modificationTime(st)),
                      nanoseconds(changeTime(st))};
}

Result<FileIdentity> identityOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::Sys("stat", path, errno);
  return identityOf(st);
}

}  // namespace velmorant
