#include "publish/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/file_identity.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "download/sha256.h"
#include "platform/executable.h"

namespace velmorant::publish {

namespace {

// The version key of every manifest: "version_int" (HTTPS channels) or
// "version" (torrent channel).
struct VersionOnly {
  std::int64_t VersionInt = 0;
  std::int64_t Version = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("version_int", &VersionOnly::VersionInt),
                           json::field("version", &VersionOnly::Version));
  }
};

bool isLocalFolder(std::string_view name) {
  return name == "__pycache__" || name == ".venv" || name == ".sync";
}

bool isNodeOwned(std::string_view name, bool directory) {
  if (directory) return name == "tiles";
  return name == "webserver.json" || hasSuffix(name, ".torrent");
}

Error changedWhileRead(const std::string& path) {
  return errorf("%s changed while it was being published: publish again once it is complete",
                path);
}

Error symbolicLink(const std::string& path) {
  return errorf("%s is a symbolic link: a release holds regular files and folders only", path);
}

// The names in the open folder, sorted, without "." and "..".
Result<std::vector<std::string>> namesIn(int dirFd, const std::string& path) {
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Error::Sys("open", path, errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int err = errno;
    ::close(dup);
    return Error::Sys("open", path, err);
  }
  // The duplicate shares its position with dirFd: start from the top.
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::Sys("readdirent", path, err);
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the open file to a new file at staged, hashing what it copies, and
// checks that the file stood still meanwhile.
Error copyOnce(int fd, const std::string& path, const std::string& staged, ReleaseEntry& entry) {
  auto before = identityOf(fd, path);
  if (!before) return before.error();
  auto out = openFile(staged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (!out) return out.error();
  download::Sha256 sha;
  std::int64_t copied = 0;
  std::vector<char> buf(std::size_t{256} * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys("read", path, errno);
    if (n == 0) break;
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    sha.update(chunk);
    if (Error e = writeAll(out->get(), chunk, staged)) return e;
    copied += n;
  }
  if (Error e = out->close(staged)) return e;
  auto after = identityOf(fd, path);
  if (!after) return after.error();
  if (!(*after == *before) || copied != static_cast<std::int64_t>(before->size)) {
    return changedWhileRead(path);
  }
  entry.size = copied;
  entry.sha256 = sha.hexDigest();
  return {};
}

// Opens name below the folder dirFd without following a link, as the kind
// that lstat found (st); a file swapped since is refused.
Result<UniqueFd> openEntry(int dirFd, const std::string& name, const std::string& path,
                           const struct stat& st) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                    (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
  UniqueFd fd(::openat(dirFd, name.c_str(), flags));
  if (!fd.valid()) {
    if (errno == ELOOP) return symbolicLink(path);
    if (errno == ENOTDIR || errno == ENOENT) return changedWhileRead(path);
    return Error::Sys("open", path, errno);
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return Error::Sys("stat", path, errno);
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
      (now.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
    return changedWhileRead(path);
  }
  return fd;
}

struct Collector {
  const std::string& prefix;
  const Exclusions& exclusions;
  std::vector<ReleaseEntry>& out;

  Error collect(int dirFd, const std::string& dir, const std::string& rel,
                const std::string& stageDir) {
    auto names = namesIn(dirFd, dir);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      const std::string path = joinPath(dir, name);
      const std::string entryRel = joinPath(rel, name);
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::Sys("lstat", path, errno);
      }
      const bool directory = S_ISDIR(st.st_mode);
      if (exclusions.localFolders && directory && isLocalFolder(name)) continue;
      if (exclusions.nodeOwned && rel.empty() && isNodeOwned(name, directory)) continue;
      if (S_ISLNK(st.st_mode)) return symbolicLink(path);
      if (!directory && !S_ISREG(st.st_mode)) {
        return errorf("%s is not a regular file: a release holds regular files and folders only",
                      path);
      }
      auto fd = openEntry(dirFd, name, path, st);
      if (!fd) return fd.error();
      ReleaseEntry e;
      e.path = prefix + entryRel + (directory ? "/" : "");
      e.source = path;
      e.staged = joinPath(stageDir, name);
      e.directory = directory;
      e.executable = (st.st_mode & 0111) != 0;
      if (directory) {
        if (::mkdir(e.staged.c_str(), 0700) != 0) return Error::Sys("mkdir", e.staged, errno);
        out.push_back(e);
        if (Error err = collect(fd->get(), path, entryRel, e.staged)) return err;
      } else {
        if (Error err = copyOnce(fd->get(), path, e.staged, e)) return err;
        out.push_back(std::move(e));
      }
    }
    return {};
  }
};

}  // namespace

Error writeManifestFile(const std::string& path, std::string_view text) {
  using namespace std::chrono;
  auto when = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
  if (auto st = lstatPath(path); st && S_ISREG(st->st_mode)) {
    const timespec previous = modificationTime(*st);
    when = std::max(when, seconds(previous.tv_sec) + nanoseconds(previous.tv_nsec) + seconds(1));
  }
  const timespec at{static_cast<time_t>(duration_cast<seconds>(when).count()),
                    static_cast<long>((when % seconds(1)).count())};
  auto w = writeFileDurablyWith(path, kFileMode, [&](int fd, const std::string& tmp) -> Error {
    if (Error e = writeAll(fd, text, tmp)) return e;
    const timespec times[2] = {{0, UTIME_OMIT}, at};
    if (::futimens(fd, times) != 0) return Error::Sys("utimes", tmp, errno);
    return {};
  });
  return w.error;
}

Result<UniqueFd> lockTree(const std::string& dir, TreeUse use) {
  auto fd = openFile(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return fd.error();
  const int operation = (use == TreeUse::CopyFrom ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (::flock(fd->get(), operation) == 0) return fd;
  if (errno != EWOULDBLOCK) return Error::Sys("flock", dir, errno);
  if (use == TreeUse::Publish) {
    return errorf(
        "another publication, or a mirror copying from it, is running in %s; publish once it "
        "has ended",
        dir);
  }
  if (use == TreeUse::CopyFrom) {
    return errorf("a publication is running in %s; mirror once it has ended", dir);
  }
  return errorf("another mirror or publication is writing into %s; mirror once it has ended", dir);
}

std::string announcedPath(const Channel& channel, std::int64_t version) {
  return velmorant::format("%s/v%d/%s", channel.folder, version, channel.file);
}

std::int64_t versionOfFolderName(std::string_view name) {
  if (name.size() < 2 || name[0] != 'v' || name[1] == '0') return 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return 0;
  }
  return parseDecimalInt64(name.substr(1)).value_or(0);
}

std::int64_t highestVersionFolder(const std::string& tree, const Channel& channel) {
  auto names = listDirectory(joinPath(tree, channel.folder));
  if (!names) return 0;
  std::int64_t highest = 0;
  for (const std::string& name : *names) highest = std::max(highest, versionOfFolderName(name));
  return highest;
}

std::int64_t announcedVersion(const std::string& tree, const Channel& channel) {
  auto text = readFile(joinPath(tree, channel.manifest));
  if (!text) return 0;
  VersionOnly v;
  if (json::decode(*text, v)) return 0;
  return std::max(v.VersionInt, v.Version);
}

Result<std::vector<ReleaseEntry>> collectRelease(const std::string& dir, const std::string& prefix,
                                                 const Exclusions& exclusions,
                                                 const std::string& stagingDir) {
  auto top = openFile(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!top) return top.error();
  std::vector<ReleaseEntry> out;
  Collector collector{prefix, exclusions, out};
  if (Error e = collector.collect(top->get(), cleanPath(dir), "", stagingDir)) return e;
  std::sort(out.begin(), out.end(),
            [](const ReleaseEntry& a, const ReleaseEntry& b) { return a.path < b.path; });
  return out;
}

Result<ReleaseEntry> collectFile(const std::string& path, const std::string& staged) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::Sys("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Sys("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return errorf("%s is not a regular file", path);
  ReleaseEntry e;
  e.path = baseName(path);
  e.source = path;
  e.staged = staged;
  e.executable = (st.st_mode & 0111) != 0;
  if (Error err = copyOnce(fd.get(), path, staged, e)) return err;
  return e;
}

Result<std::string> daemonPlatform(const std::string& path) {
  auto header = platform::readExecutableHeader(path);
  if (!header) return header.error();
  std::vector<std::string> platforms;
  for (const platform::NodePlatform& p : platform::kNodePlatforms) {
    if (platform::executableRefusal(*header, p.system, p.machine).empty()) {
      return velmorant::format("%s/%s", p.system, p.machine);
    }
    platforms.push_back(velmorant::format("%s/%s", p.system, p.machine));
  }
  return errorf(
      "%s is not an executable any node takes (%s): nodes take a thin 64-bit executable of "
      "their own system and machine, one of %s",
      path, platform::classifyExecutableHeader(*header).description,
      joinStrings(platforms, ", "));
}

}  // namespace velmorant::publish
