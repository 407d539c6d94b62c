/*
 * Wraps POSIX file calls so that each failure comes back as an error value carrying the operation,
 * the path and the errno. Descriptors from openFile live in a UniqueFd, so an early return on a
 * read or write error still closes them. The durable write builds on the pieces around it: it
 * fills a temporary file through a callback, flushes it, closes it and renames it over the target,
 * in that order. Helpers taking a raw descriptor only borrow it and leave closing to the caller.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "core/path.h"
#include "core/temp_file.h"

namespace velmorant {

// The self-check matters: without it, assigning a descriptor to itself would close it before
// release() could hand it over.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    // A close error of a descriptor being replaced has nobody to go to.
    (void)close();
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { (void)close(); }

// Gives ownership to the caller: the destructor then sees -1 and closes nothing.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Error UniqueFd::close(std::string_view path) {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // The number is forgotten even when close fails, and close is not retried: the kernel may
  // already have freed it and given it to another thread, whose file a second close would hit.
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return Error::Sys("close", path, errno);
  return {};
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is added for every caller, so that a program started by exec does not inherit the
    // descriptor. The mode counts only when flags contain O_CREAT.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::Sys("open", path, errno);
  return UniqueFd(fd);
}

Error writeAll(int fd, std::string_view data, std::string_view pathForErrors) {
  // Each round drops what the kernel accepted: if 4 of 10 bytes are taken, the next write starts
  // at the fifth. Empty data makes no system call and succeeds.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", pathForErrors, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies from the current offset of `from` to its end in blocks of up to 64 KiB. On an error, the
// blocks already written stay in `to`.
Error copyFileContents(int from, int to, std::string_view fromPath, std::string_view toPath) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", fromPath, errno);
    }
    if (n == 0) return {};
    if (Error e = writeAll(to, std::string_view(buf, static_cast<std::size_t>(n)), toPath)) {
      return e;
    }
  }
}

Result<std::string> readFile(const std::string& path) {
  auto f = openFile(path, O_RDONLY);
  if (!f) return f.error();
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    // A read of 0 bytes is the end of the file. The size is not asked for beforehand, so a file
    // that grows while being read is handled too.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  auto f = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return f.error();
  if (Error e = writeAll(f->get(), data, path)) return e;
  // Closed explicitly because some file systems report a failed write only at close, and the
  // destructor would drop that error.
  return f->close(path);
}

Error syncFile(int fd, const std::string& path, Durability durability) {
#if defined(__APPLE__)
  // fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC does not.
  // A file system that supports neither command falls back to fsync.
  if (::fcntl(fd, durability == Durability::Full ? F_FULLFSYNC : F_BARRIERFSYNC) == 0) return {};
#else
  (void)durability;
#endif
  // On macOS this is reached only after the fcntl above has failed; elsewhere it is the whole
  // flush, the same for both durabilities.
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::Sys("sync", path, errno);
  return {};
}

namespace {

// Whether the file system writes a file's data before a rename that puts it
// over an existing file (ext4's auto_da_alloc, btrfs); APFS promises nothing
// of the kind, so macOS takes its barrier.
#if defined(__APPLE__)
constexpr bool kRenameOrdersReplacement = false;
#else
constexpr bool kRenameOrdersReplacement = true;
#endif

}  // namespace

// An empty name means the working directory. Failures are dropped, so callers cannot learn whether
// the flush took place.
void syncDirectory(const std::string& dir, Durability durability) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)syncFile(fd, dir, durability);
  ::close(fd);
}

DurableWriteResult writeFileDurablyWith(const std::string& path, mode_t mode, const FillFn& fill,
                                        Durability durability) {
  // An existing target keeps its mode, as a rewrite in place would.
  struct stat st {};
  // If stat fails or the target is not a regular file, the write counts as creating a new file:
  // `mode` applies and the flush is not skipped.
  const bool replacing = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  auto created = createTempFileBeside(path, mode);
  if (!created) return {DurableWriteStage::WriteTemp, created.error()};
  UniqueFd& fd = created->fd;
  const std::string& tmp = created->path;
  // Cleanup shared by the failure paths below. The caller builds the error before this body runs,
  // so the close and unlink here cannot overwrite the errno it reports.
  auto failed = [&](DurableWriteStage stage, Error e) -> DurableWriteResult {
    (void)fd.close();
    ::unlink(tmp.c_str());
    return {stage, std::move(e)};
  };
  // fchmod ignores the umask, so the old bits are copied exactly; the mask strips the file type,
  // turning 0100640 into 0640. It comes before fill, so the content is never in a file with other
  // permissions than the target's.
  if (replacing && ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
    return failed(DurableWriteStage::WriteTemp, Error::Sys("chmod", tmp, errno));
  }
  // fill borrows the descriptor and must leave it open, as it is still flushed and closed here.
  if (Error e = fill(fd.get(), tmp)) return failed(DurableWriteStage::WriteTemp, e);
  // False only for an Ordered replacement where the rename itself orders the data. A new file,
  // Full durability or macOS always flushes.
  const bool flush = !(durability == Durability::Ordered && replacing && kRenameOrdersReplacement);
  if (flush) {
    if (Error e = syncFile(fd.get(), tmp, durability)) {
      return failed(DurableWriteStage::WriteTemp, e);
    }
  }
  if (Error e = fd.close(tmp)) return failed(DurableWriteStage::WriteTemp, e);
  // The descriptor is already closed here, so the close inside failed() does nothing and only the
  // unlink has an effect. The temporary file lies beside the target because rename cannot cross
  // file systems.
  if (Error e = renamePath(tmp, path)) return failed(DurableWriteStage::Rename, e);
  // Must follow the rename, since it is the new directory entry that has to reach the disk.
  if (flush) syncDirectory(dirName(path), durability);
  return {};
}

DurableWriteResult writeFileDurably(const std::string& path, std::string_view data, mode_t mode,
                                    Durability durability) {
  return writeFileDurablyWith(
      path, mode, [data](int fd, const std::string& tmp) { return writeAll(fd, data, tmp); },
      durability);
}

// Works from the leaf upwards: the first existing ancestor ends the recursion, then the missing
// levels are made on the way back. Levels already created stay when a later one fails.
Error mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::Sys("mkdir", path, ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Sys("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved before the stat below, which may overwrite errno.
    int err = errno;
    // Lost a race with another creator, or "path/." style input: fine if it is a directory now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Sys("mkdir", path, err);
  }
  return {};
}

Error removeAll(const std::string& path) {
  // An empty path counts as nothing to remove and succeeds.
  if (path.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Error::Sys("unlinkat", path, ec.value());
  return {};
}

Error removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // unlink on a directory gives EISDIR on Linux and EPERM on macOS, so both lead to rmdir. If that
  // says ENOTDIR, the path was a file after all and unlink's error is kept; otherwise rmdir's
  // reason, such as a directory that is not empty, is the useful one.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) err = errno;
  }
  return Error::Sys("remove", path, err);
}

Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Taken first, because building the message may change errno. WithCode is used as the text names
  // two paths, which Sys has no form for.
  int err = errno;
  return Error::WithCode("rename " + from + " " + to + ": " + errnoText(err), err);
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::Sys("stat", path, errno);
  return st;
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::Sys("lstat", path, errno);
  return st;
}

// Follows symbolic links, so a dangling link counts as missing, as does a path that may not be
// searched.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string absolutePath(const std::string& path) {
  if (isAbsPath(path)) return cleanPath(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return cleanPath(path);
  return joinPath(cwd, path);
}

Result<std::string> resolveSymlinks(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed once it has been copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Error::Sys("lstat", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Error::Sys("open", path, errno);
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir)) {
    // Copied at once, since the next readdir may overwrite the entry.
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting by byte value makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> makeTempDir(const std::string& dir, const std::string& prefix) {
  std::string tmpl = joinPath(dir.empty() ? tempDirectory() : dir, prefix + "XXXXXX");
  // mkdtemp writes the random suffix into its argument, so it needs a writable, NUL-terminated
  // copy; tmpl stays intact for the error text.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return Error::Sys("mkdirtemp", tmpl, errno);
  std::string out(buf.data());
  ::chmod(out.c_str(), 0700);
  return out;
}

std::string tempDirectory() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

}  // namespace velmorant
