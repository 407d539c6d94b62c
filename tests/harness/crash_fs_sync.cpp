// Preloaded into processes that write on a crash_fs.py mount (LD_PRELOAD):
// syncfs and sync send no request to a FUSE server, so without this the
// crash-simulating file system would never see them. syncfs(fd) on a file of
// such a mount, and sync(), write "syncfs" / "sync" into the mount's control
// file first (which makes everything so far durable there), then do the real
// call. Other file systems see no difference.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kFsType = "fuse.crashfs";
constexpr const char* kControl = "/.crashfs";

// The mount points of crash_fs mounts, from /proc/self/mountinfo (field 5 is
// the mount point, the first field after " - " the file system type).
std::vector<std::string> crashMounts() {
  std::vector<std::string> out;
  FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (!f) return out;
  char* line = nullptr;
  size_t cap = 0;
  while (::getline(&line, &cap, f) > 0) {
    const char* sep = std::strstr(line, " - ");
    if (!sep || std::strncmp(sep + 3, kFsType, std::strlen(kFsType)) != 0 ||
        sep[3 + std::strlen(kFsType)] != ' ') {
      continue;
    }
    char mountPoint[PATH_MAX];
    if (std::sscanf(line, "%*s %*s %*s %*s %4095s", mountPoint) == 1) {
      out.emplace_back(mountPoint);  // octal escapes (spaces) are not expected here
    }
  }
  std::free(line);
  std::fclose(f);
  return out;
}

void tell(const std::string& mountPoint, const char* word) {
  int saved = errno;
  int fd = ::open((mountPoint + kControl).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)!::write(fd, word, std::strlen(word));
    ::close(fd);
  }
  errno = saved;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int syncfs(int fd) {
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n > 0) {
    path[n] = '\0';
    std::string target(path);
    std::string best;
    for (const std::string& m : crashMounts()) {
      if ((target == m || target.rfind(m + "/", 0) == 0) && m.size() > best.size()) best = m;
    }
    if (!best.empty()) tell(best, "syncfs");
  }
  static auto real = next<int (*)(int)>("syncfs");
  return real ? real(fd) : 0;
}

extern "C" void sync() {
  for (const std::string& m : crashMounts()) tell(m, "sync");
  static auto real = next<void (*)()>("sync");
  if (real) real();
}
