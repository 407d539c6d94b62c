/*
 * Interposes the C library's file-changing calls and stops the process when one of them aims
 * outside the folder set by the living guard. A call goes through check, which turns its path into
 * an absolute one and compares it with allowedDir, and then on to the real function found by next.
 * The wrappers and the guard share only allowedDir, which is empty when no guard lives, so calls
 * then pass straight through. A separate tree walk looks afterwards for symbolic links left
 * behind.
 */
#include "write_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/files.h"
#include "core/path.h"
#include "fuzz.h"

using namespace velmorant;

namespace {

// Where writes are allowed while the guard is set; empty: no guard.
std::string allowedDir;

// The path with its parent's symbolic links resolved (the parent must
// exist; otherwise the call fails anyway and the lexical form is checked).
std::string resolvedPath(int dirfd, const char* path) {
  std::string p = path ? path : "";
  // A relative path starts from the working directory for AT_FDCWD, otherwise from the directory
  // open as dirfd, whose location Linux shows as a link under /proc/self/fd. An absolute path
  // ignores dirfd, as the system calls do.
  if (p.empty() || p[0] != '/') {
    char base[PATH_MAX];
    ssize_t n = -1;
    if (dirfd == AT_FDCWD) {
      n = getcwd(base, sizeof base) ? static_cast<ssize_t>(std::strlen(base)) : -1;
    } else {
      std::string link = "/proc/self/fd/" + std::to_string(dirfd);
      n = readlink(link.c_str(), base, sizeof base - 1);
    }
    if (n < 0) fuzz::fail("cannot tell where a relative path lies", p);
    // readlink writes no terminating zero, so the length n has to bound the copy.
    p = std::string(base, static_cast<std::size_t>(n)) + "/" + p;
  }
  p = cleanPath(p);
  // Only the parent is resolved, because the last component may not exist yet. With link -> /etc
  // inside the folder, "<dir>/link/x" becomes "/etc/x" and is caught, though its text begins with
  // the folder.
  std::string parent = dirName(p);
  char real[PATH_MAX];
  if (realpath(parent.c_str(), real)) return cleanPath(std::string(real) + "/" + baseName(p));
  return p;
}

void check(const char* op, int dirfd, const char* path) {
  if (allowedDir.empty()) return;
  std::string where = resolvedPath(dirfd, path);
  // The added slash keeps siblings out: with "/s/web" allowed, "/s/web/a" passes and "/s/web2/a"
  // fails. The folder itself is allowed too, so that it can be created or removed.
  if (where != allowedDir && where.rfind(allowedDir + "/", 0) != 0) {
    fuzz::fail(op, "outside " + allowedDir + ": " + where);
  }
}

// O_RDONLY has no bit of its own, so a plain read gives false and may reach files anywhere, even
// under a guard.
bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

template <class F>
F next(const char* name) {
  static_assert(sizeof(F) == sizeof(void*));
  // RTLD_NEXT searches the objects loaded after this one; an ordinary lookup could find the
  // wrapper itself and recurse without end.
  void* sym = dlsym(RTLD_NEXT, name);
  if (!sym) fuzz::fail("no C library function", name);
  F f;
  // The bytes are copied because C++ does not guarantee a cast from an object pointer to a
  // function pointer; the size assertion above makes the copy valid.
  std::memcpy(&f, &sym, sizeof f);
  return f;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  // The check comes before the real call, so a refused open has not yet created or truncated
  // anything.
  if (writes(flags)) check("open", AT_FDCWD, path);
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (writes(flags)) check("open", AT_FDCWD, path);
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (writes(flags)) check("openat", dirfd, path);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return real(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
  check("creat", AT_FDCWD, path);
  static auto real = next<int (*)(const char*, mode_t)>("creat");
  return real(path, mode);
}
FILE* fopen(const char* path, const char* mode) {
  // "r" and "rb" pass unchecked, while "r+" is caught by its plus sign. fopen needs its own
  // wrapper because the C library need not open the file through the open defined here.
  if (mode && (std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+'))) {
    check("fopen", AT_FDCWD, path);
  }
  static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  return real(path, mode);
}
int mkdir(const char* path, mode_t mode) {
  check("mkdir", AT_FDCWD, path);
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  return real(path, mode);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  check("mkdirat", dirfd, path);
  static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  return real(dirfd, path, mode);
}
int rename(const char* from, const char* to) {
  // Both ends are checked, since a rename takes a name away from one folder and creates or
  // replaces one in another.
  check("rename from", AT_FDCWD, from);
  check("rename to", AT_FDCWD, to);
  static auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}
int renameat(int fromfd, const char* from, int tofd, const char* to) {
  check("renameat from", fromfd, from);
  check("renameat to", tofd, to);
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(fromfd, from, tofd, to);
}
int unlink(const char* path) {
  check("unlink", AT_FDCWD, path);
  static auto real = next<int (*)(const char*)>("unlink");
  return real(path);
}
int unlinkat(int dirfd, const char* path, int flags) {
  check("unlinkat", dirfd, path);
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  return real(dirfd, path, flags);
}
int rmdir(const char* path) {
  check("rmdir", AT_FDCWD, path);
  static auto real = next<int (*)(const char*)>("rmdir");
  return real(path);
}
int remove(const char* path) {
  check("remove", AT_FDCWD, path);
  static auto real = next<int (*)(const char*)>("remove");
  return real(path);
}
int symlink(const char* target, const char* path) {
  // Only the place of the new link is checked; its target is free text and may point outside.
  // failOnSymlinks is what finds such a link.
  check("symlink", AT_FDCWD, path);
  static auto real = next<int (*)(const char*, const char*)>("symlink");
  return real(target, path);
}
int link(const char* from, const char* to) {
  check("link", AT_FDCWD, to);
  static auto real = next<int (*)(const char*, const char*)>("link");
  return real(from, to);
}
int chmod(const char* path, mode_t mode) {
  check("chmod", AT_FDCWD, path);
  static auto real = next<int (*)(const char*, mode_t)>("chmod");
  return real(path, mode);
}

}  // extern "C"

namespace velmorant::fuzz {

// The folder is compared as text with resolved paths, so dir must be absolute and clean, without a
// trailing slash or symbolic links in it. Guards must not overlap, because the end of one clears
// the shared folder for both.
WriteGuard::WriteGuard(const std::string& dir) { allowedDir = dir; }

WriteGuard::~WriteGuard() { allowedDir.clear(); }

void failOnSymlinks(const std::string& dir) {
  auto names = listDirectory(dir);
  if (!names) return;
  for (const auto& name : *names) {
    std::string path = dir + "/" + name;
    // lstat describes the link itself; a stat that follows links would report the target and hide
    // it. For the same reason the recursion below enters real directories only and cannot loop
    // through a link.
    auto st = lstatPath(path);
    if (!st) continue;
    if (S_ISLNK(st->st_mode)) fail("symbolic link made", path);
    if (S_ISDIR(st->st_mode)) failOnSymlinks(path);
  }
}

}  // namespace velmorant::fuzz
