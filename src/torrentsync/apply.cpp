#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "core/temp_file.h"
#include "core/text.h"
#include "layout/user_files.h"
#include "platform/storage.h"
#include "torrentsync/manifest.h"

namespace velmorant::torrentsync {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;

// The cleaned path of a manifest entry, or the error that refuses it.
Result<std::string> entryPath(const std::string& path) {
  std::string clean = cleanPath(path);
  if (isAbsPath(path) || clean == ".." || hasPrefix(clean, "../")) {
    return Error::New(
        velmorant::format("manifest path %q is absolute or leaves the directory", path));
  }
  return clean;
}

Error notRegularFile(const std::string& path) {
  return Error::New(velmorant::format("open %s: not a regular file", path));
}

// Opens dir/rel for reading, following no symbolic link on the way: a link
// planted in the downloaded content could otherwise point anywhere on the
// machine, and its target's bytes would pass for downloaded ones.
Result<UniqueFd> openRegularBelow(const std::string& dir, const std::string& rel) {
  const std::string full = joinPath(dir, rel);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", dir, errno);
  UniqueFd current(fd);

  std::vector<std::string> names;
  for (std::size_t start = 0;;) {
    std::size_t slash = rel.find('/', start);
    names.push_back(rel.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    // O_NONBLOCK: opening a FIFO planted under a listed name must not hang.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    int next = ::openat(current.get(), names[i].c_str(), flags);
    if (next < 0) {
      const int err = errno;
      struct stat st;
      if ((err == ELOOP || err == ENOTDIR) &&
          ::fstatat(current.get(), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return notRegularFile(full);
      }
      return Error::Sys("open", full, err);
    }
    current = UniqueFd(next);
  }
  struct stat st;
  if (::fstat(current.get(), &st) != 0) return Error::Sys("stat", full, errno);
  if (!S_ISREG(st.st_mode)) return notRegularFile(full);
  return current;
}

Result<std::string> hashOpenFile(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256: cannot initialise the digest");
  }
  std::vector<unsigned char> buf(kBufferSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hexLower(md, len);
}

// Writes the bytes of src over dst, replaced whole and flushed to disk
// (writeFileDurably): the version is recorded after the copy, and must never
// stand for files still in memory.
Error copyOpenFile(int src, const std::string& srcPath, const std::string& dst) {
  return writeFileDurablyWith(dst, kFileMode,
                              [&](int fd, const std::string& tmp) -> Error {
                                if (::fchmod(fd, kFileMode) != 0) {
                                  return Error::Sys("chmod", tmp, errno);
                                }
                                return copyFileContents(src, fd, srcPath, tmp);
                              })
      .error;
}

// Writes the bytes of src over dst through a temporary file beside it renamed
// over dst (mode 0644), without flushing it: the caller flushes the file
// system once after a whole tree.
Error copyOpenFileInPlace(int src, const std::string& srcPath, const std::string& dst,
                          const NameTaken& taken) {
  auto created = createTempFileBeside(dst, kFileMode, taken);
  if (!created) return created.error();
  const std::string& tmp = created->path;
  Error e = [&]() -> Error {
    if (::fchmod(created->fd.get(), kFileMode) != 0) return Error::Sys("chmod", tmp, errno);
    if (Error copied = copyFileContents(src, created->fd.get(), srcPath, tmp)) return copied;
    if (Error closed = created->fd.close(tmp)) return closed;
    return renamePath(tmp, dst);
  }();
  if (e) ::unlink(tmp.c_str());
  return e;
}

}  // namespace

Result<std::string> hashFile(const std::string& path) {
  auto f = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!f) return f.error();
  return hashOpenFile(f->get(), path);
}

Error VerifyManifest(const std::string& contentDir, const std::vector<ManifestFile>& files) {
  for (const ManifestFile& entry : files) {
    auto rel = entryPath(entry.Path);
    if (!rel) return rel.error();
    auto digest = [&]() -> Result<std::string> {
      auto f = openRegularBelow(contentDir, *rel);
      if (!f) return f.error();
      return hashOpenFile(f->get(), joinPath(contentDir, *rel));
    }();
    if (!digest) return errorf("%s: %w", entry.Path, digest.error());
    if (*digest != entry.Sha256) return errorf("sha256 mismatch %s", entry.Path);
  }
  return {};
}

Error CopyTree(const std::string& src, const std::string& dst,
               const std::vector<ManifestFile>& files) {
  const layout::UserFiles userFiles(dst);
  // Every target, so that no temporary name is one of them.
  std::unordered_set<std::string> targets;
  for (const ManifestFile& entry : files) {
    auto rel = entryPath(entry.Path);
    if (!rel) return rel.error();
    targets.insert(joinPath(dst, *rel));
  }
  const NameTaken taken = [&](const std::string& path) { return targets.count(path) > 0; };
  for (const ManifestFile& entry : files) {
    const std::string rel = *entryPath(entry.Path);
    if (userFiles.keeps(rel)) continue;
    const std::string to = joinPath(dst, rel);
    if (Error e = mkdirAll(dirName(to), kDirMode)) return e;
    Error e = [&]() -> Error {
      auto from = openRegularBelow(src, rel);
      if (!from) return from.error();
      return copyOpenFileInPlace(from->get(), joinPath(src, rel), to, taken);
    }();
    if (e) return errorf("copy %s: %w", entry.Path, e);
  }
  // One flush for the whole tree: a flush per file costs a journal commit
  // each, seconds for a thousand small files.
  return platform::syncFileSystem(dst);
}

Error copyFile(const std::string& src, const std::string& dst) {
  int fd = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? notRegularFile(src) : Error::Sys("open", src, errno);
  UniqueFd from(fd);
  struct stat st;
  if (::fstat(from.get(), &st) != 0) return Error::Sys("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return notRegularFile(src);
  return copyOpenFile(from.get(), src, dst);
}

}  // namespace velmorant::torrentsync
