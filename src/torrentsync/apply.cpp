#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/file_identity.h"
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
  // Judged after cleaning, since a path such as a/../../b shows only as ../b that it climbs out; a
  // name like ..b stays allowed, which is why the prefix includes the slash.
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
  // O_NOFOLLOW covers only the last name of dir; links in the directories above it are still
  // followed.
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
    // Each name is opened relative to the directory already held open, so renaming or swapping a
    // parent meanwhile cannot lead the walk elsewhere.
    int next = ::openat(current.get(), names[i].c_str(), flags);
    if (next < 0) {
      // Saved because fstatat may overwrite errno. The second look is needed because a refused
      // link gives ELOOP, or ENOTDIR where O_DIRECTORY is set too, and ENOTDIR also stands for a
      // plain file in a directory's place.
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
                                // The mode given when a file is created is cut by the umask; the
                                // one given to fchmod is not.
                                if (::fchmod(fd, kFileMode) != 0) {
                                  return Error::Sys("chmod", tmp, errno);
                                }
                                return copyFileContents(src, fd, srcPath, tmp);
                              })
      .error;
}

// Writes the bytes of src into a new temporary file beside dst (mode 0644),
// without flushing it; its path. Nothing is left behind on failure.
Result<std::string> copyToTempBeside(int src, const std::string& srcPath, const std::string& dst,
                                     const NameTaken& taken) {
  auto created = createTempFileBeside(dst, kFileMode, taken);
  if (!created) return created.error();
  const std::string& tmp = created->path;
  Error e = [&]() -> Error {
    if (::fchmod(created->fd.get(), kFileMode) != 0) return Error::Sys("chmod", tmp, errno);
    if (Error copied = copyFileContents(src, created->fd.get(), srcPath, tmp)) return copied;
    platform::startWriteback(created->fd.get());
    return created->fd.close(tmp);
  }();
  if (e) {
    ::unlink(tmp.c_str());
    return e;
  }
  return tmp;
}

}  // namespace

Result<std::string> hashFile(const std::string& path) {
  auto f = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!f) return f.error();
  return hashOpenFile(f->get(), path);
}

struct EarlyDigests::Impl {
  struct Digest {
    FileIdentity identity;
    std::string sha256;
  };
  std::string dir;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queued;
  // True while a path has left queued but its digest is not stored yet; without it finish would
  // return too early.
  bool busy = false;
  bool stopping = false;
  std::map<std::string, Digest> digests;  // by joinPath(dir, rel)
  std::thread worker;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queued.empty(); });
      // Tested before the queue is looked at, so the destructor waits at most for the file being
      // hashed and drops the rest.
      if (stopping) return;
      const std::string rel = std::move(queued.front());
      queued.pop_front();
      busy = true;
      lock.unlock();
      std::optional<Digest> digest = hash(rel);
      lock.lock();
      busy = false;
      if (digest) digests[joinPath(dir, rel)] = std::move(*digest);
      cv.notify_all();
    }
  }

  // A file that cannot be hashed now is simply read again by the check.
  std::optional<Digest> hash(const std::string& rel) const {
    auto clean = entryPath(rel);
    if (!clean) return std::nullopt;
    auto f = openRegularBelow(dir, *clean);
    if (!f) return std::nullopt;
    const std::string path = joinPath(dir, *clean);
    // Taken before the bytes are read: if the file is written during the hashing, its later
    // identity differs and find turns the digest down.
    auto identity = identityOf(f->get(), path);
    if (!identity) return std::nullopt;
    auto sha256 = hashOpenFile(f->get(), path);
    if (!sha256) return std::nullopt;
    return Digest{*identity, std::move(*sha256)};
  }
};

EarlyDigests::EarlyDigests(std::string dir) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(dir);
  // Started last, since the worker reads dir. The raw pointer stays valid because the Impl is on
  // the heap and the destructor joins the thread before it is freed.
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

EarlyDigests::~EarlyDigests() {
  {
    // Set under the lock, or the worker could test stopping, miss the notify and sleep on, and
    // join would never return.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->worker.join();
}

void EarlyDigests::add(std::string rel) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->queued.push_back(std::move(rel));
  }
  // The worker and finish wait on the same condition; notify_one might wake finish alone and leave
  // the path lying in the queue.
  impl_->cv.notify_all();
}

void EarlyDigests::finish() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->queued.empty() && !impl_->busy; });
}

// The pointer leads into the map and is used after the lock is gone. Map nodes do not move, but
// hashing the same path again assigns to that string, so the worker must be idle by then, as it is
// after finish with no further add.
const std::string* EarlyDigests::find(const std::string& path, int fd) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->digests.find(path);
  if (it == impl_->digests.end()) return nullptr;
  auto identity = identityOf(fd, path);
  if (!identity || !(*identity == it->second.identity)) return nullptr;
  return &it->second.sha256;
}

Error VerifyManifest(const std::string& contentDir, const std::vector<ManifestFile>& files,
                     const EarlyDigests* early) {
  for (const ManifestFile& entry : files) {
    auto rel = entryPath(entry.Path);
    if (!rel) return rel.error();
    auto digest = [&]() -> Result<std::string> {
      auto f = openRegularBelow(contentDir, *rel);
      if (!f) return f.error();
      const std::string path = joinPath(contentDir, *rel);
      if (const std::string* known = early ? early->find(path, f->get()) : nullptr) return *known;
      return hashOpenFile(f->get(), path);
    }();
    if (!digest) return errorf("%s: %w", entry.Path, digest.error());
    // hexLower writes lower-case letters and the comparison is exact, so a digest spelled in
    // capitals counts as a mismatch.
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
  // Every file goes to a temporary file beside its target first, and only
  // once the file system has flushed them all are they renamed over their
  // targets: a power cut never leaves a live name on a file with no data
  // (ext4 writes a new file's data before its rename only when asked; a
  // file system that orders nothing, never). One flush for all the data and
  // one for all the names: a flush per file costs a journal commit each,
  // seconds for a thousand small files.
  struct Written {
    std::string rel, tmp, to;
  };
  std::vector<Written> written;
  Error failed;
  for (const ManifestFile& entry : files) {
    const std::string rel = *entryPath(entry.Path);
    if (userFiles.keeps(rel)) continue;
    const std::string to = joinPath(dst, rel);
    if (Error e = mkdirAll(dirName(to), kDirMode)) {
      failed = e;
      break;
    }
    auto tmp = [&]() -> Result<std::string> {
      auto from = openRegularBelow(src, rel);
      if (!from) return from.error();
      return copyToTempBeside(from->get(), joinPath(src, rel), to, taken);
    }();
    if (!tmp) {
      failed = errorf("copy %s: %w", entry.Path, tmp.error());
      break;
    }
    written.push_back({entry.Path, std::move(*tmp), to});
  }
  auto removeFrom = [&](std::size_t first) {
    for (std::size_t i = first; i < written.size(); ++i) ::unlink(written[i].tmp.c_str());
  };
  // The files written before a failure still go into place, as a copy file
  // by file would have left them.
  if (!written.empty()) {
    if (Error e = platform::syncFileSystem(dst)) {
      removeFrom(0);
      return failed ? failed : e;
    }
  }
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (Error e = renamePath(written[i].tmp, written[i].to)) {
      removeFrom(i);
      return failed ? failed : errorf("copy %s: %w", written[i].rel, e);
    }
  }
  if (failed) return failed;
  return platform::syncFileSystem(dst);
}

Error copyFile(const std::string& src, const std::string& dst) {
  // O_NOFOLLOW turns a link at src into ELOOP, and O_NONBLOCK lets a FIFO open at once, to be
  // refused by the S_ISREG test.
  int fd = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? notRegularFile(src) : Error::Sys("open", src, errno);
  UniqueFd from(fd);
  struct stat st;
  if (::fstat(from.get(), &st) != 0) return Error::Sys("stat", src, errno);
  if (!S_ISREG(st.st_mode)) return notRegularFile(src);
  return copyOpenFile(from.get(), src, dst);
}

}  // namespace velmorant::torrentsync
