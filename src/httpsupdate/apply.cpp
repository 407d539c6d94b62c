#include "httpsupdate/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/zip.h"
#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "core/temp_file.h"
#include "core/text.h"
#include "download/sha256.h"
#include "layout/paths.h"
#include "layout/user_files.h"
#include "platform/storage.h"
#include "process/process.h"

namespace velmorant::httpsupdate {

namespace {

constexpr std::size_t kCopyChunk = std::size_t{256} * 1024;

// Whether path is base or lies below it (both cleaned).
bool within(const std::string& base, const std::string& path) {
  if (path == base) return true;
  if (base == ".") return !isAbsPath(path) && path != ".." && !hasPrefix(path, "../");
  if (base == "/") return isAbsPath(path);
  return hasPrefix(path, base + "/");
}

// Jobs run on a few helper threads, in the order given; once one fails, jobs
// not yet started are skipped. finish() reports the failure that comes first
// in that order, so the outcome is the one a single thread would have had.
// A job learns which slot (0 .. slots()-1) runs it, for state of its own per
// thread; without helper threads jobs run on the caller, in slot 0.
class ParallelJobs {
 public:
  using Job = std::function<Error(std::size_t slot)>;

  explicit ParallelJobs(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back([this, i] { run(i); });
      } catch (const std::system_error&) {
        break;  // fewer helpers, or none
      }
    }
  }
  ~ParallelJobs() { (void)finish(); }
  ParallelJobs(const ParallelJobs&) = delete;
  ParallelJobs& operator=(const ParallelJobs&) = delete;

  std::size_t slots() const { return std::max<std::size_t>(workers_.size(), 1); }

  // False once a job has failed: the caller may stop producing.
  bool submit(Job job) {
    std::unique_lock lock(mu_);
    std::size_t index = next_++;
    if (workers_.empty()) {
      lock.unlock();
      Error e = job(0);
      lock.lock();
      if (e) fail(index, std::move(e));
      return !failed_;
    }
    room_.wait(lock, [&] { return queue_.size() < kBacklog || failed_; });
    if (failed_) return false;
    queue_.push_back({index, std::move(job)});
    work_.notify_one();
    return true;
  }

  Error finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_.notify_all();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
    std::lock_guard lock(mu_);
    return firstError_;
  }

 private:
  static constexpr std::size_t kBacklog = 64;
  struct Queued {
    std::size_t index;
    Job run;
  };

  void run(std::size_t slot) {
    for (;;) {
      Queued job;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        if (failed_ && job.index > firstIndex_) continue;
      }
      Error e = job.run(slot);
      if (e) {
        std::lock_guard lock(mu_);
        fail(job.index, std::move(e));
        room_.notify_all();
      }
    }
  }

  void fail(std::size_t index, Error e) {
    if (!failed_ || index < firstIndex_) {
      firstIndex_ = index;
      firstError_ = std::move(e);
    }
    failed_ = true;
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<Queued> queue_;
  std::vector<std::thread> workers_;
  std::size_t next_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  std::size_t firstIndex_ = 0;
  Error firstError_;
};

std::size_t helperThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n == 0 ? 1 : n, 1, 4);
}

// The shared walk of copy and verification: depth first, the names of a
// directory in lexical order, links not followed; visit gets every entry that
// is no directory, with its path relative to root ("" for a root that is no
// directory). An unreadable directory or entry ends the walk with its error.
using Visit =
    std::function<Error(const std::string& path, const std::string& rel, const struct stat& info)>;

Error walkFiles(const std::string& path, const std::string& rel, const Visit& visit) {
  auto info = lstatPath(path);
  if (!info) return info.error();
  if (!S_ISDIR(info->st_mode)) return visit(path, rel, *info);
  auto names = listDirectory(path);
  if (!names) return names.error();
  for (const auto& name : *names) {
    std::string childRel = rel;
    if (!childRel.empty()) childRel += '/';
    childRel += name;
    if (Error e = walkFiles(joinPath(path, name), childRel, visit)) return e;
  }
  return {};
}

Error walkAndCopyFiles(const std::string& root, const Visit& visit) {
  return walkFiles(root, "", visit);
}

// How the paths below a folder are told apart where two writers must never
// meet: exactly on a volume that tells letter case apart, else with ASCII
// letters folded. A name with other bytes is one the volume may fold by rules
// of its own (Unicode's), so where the volume folds, it is not known to
// differ from another (knowsApart). When the volume cannot be asked, it is
// taken to fold: more writes in order, none at once.
class PathKeys {
 public:
  explicit PathKeys(const std::string& dir)
      : base_(cleanPath(dir)), folds_(!platform::namesAreCaseSensitive(dir).valueOr(false)) {}

  // The key of a path at or below the folder (as joinPath makes them).
  std::string of(std::string_view path) const {
    std::string key(path);
    if (!folds_) return key;
    for (std::size_t i = below(path); i < key.size(); ++i) {
      if (key[i] >= 'A' && key[i] <= 'Z') key[i] = static_cast<char>(key[i] - 'A' + 'a');
    }
    return key;
  }
  bool knowsApart(std::string_view path) const {
    if (!folds_) return true;
    for (std::size_t i = below(path); i < path.size(); ++i) {
      if (static_cast<unsigned char>(path[i]) >= 0x80) return false;
    }
    return true;
  }
  bool folds() const { return folds_; }

 private:
  std::size_t below(std::string_view path) const {
    if (base_ == "." || !hasPrefix(path, base_)) return 0;
    return std::min(base_.size(), path.size());
  }
  std::string base_;
  bool folds_;
};

// A temporary file beside a target, being written; removed on every way out
// unless handed on.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    (void)fd_.close();
    if (created_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // A new name of its own (never one that taken claims, nor a file or link
  // already there): two copies never share a temporary file, and nothing
  // standing in the folder is written through.
  Error create(const std::string& target, mode_t mode, const NameTaken& taken) {
    auto created = createTempFileBeside(target, mode & 0777, taken);
    if (!created) return created.error();
    fd_ = std::move(created->fd);
    path_ = std::move(created->path);
    created_ = true;
    return {};
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  Error close() { return fd_.close(path_); }
  void release() { created_ = false; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool created_ = false;
};

}  // namespace

Result<std::string> sanitizePayloadEntryName(std::string_view name) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    std::size_t slash = name.find('/', start);
    segments.push_back(name.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (segments.size() == 1 && trimSpace(segments[0]).empty()) return std::string();
  if (segments[0] != kWebserverRoot && segments[0] != kExtensionRoot) {
    return errorf("invalid client payload root %q in zip entry: %s", segments[0], name);
  }
  for (auto seg : segments) {
    if (seg == "." || seg == "..") return errorf("invalid zip entry: %s", name);
  }
  std::string joined;
  for (auto seg : segments) {
    joined += seg;
    joined += '/';
  }
  std::string clean = cleanPath(joined);
  if (hasPrefix(clean, "/") || hasPrefix(clean, "..")) return errorf("invalid zip entry: %s", name);
  return clean;
}

Error extractPayload(const std::string& archivePath, const std::string& staging) {
  auto zip = archive::ZipReader::open(archivePath);
  if (!zip) return zip.error();

  // Names first: a bad one ends the unpacking there, so only the entries
  // before it are unpacked.
  struct Entry {
    std::size_t index;
    std::string target;
    bool directory;
  };
  std::vector<Entry> entries;
  Error badName;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    auto member = zip->member(i);
    if (!member) return member.error();
    auto rel = sanitizePayloadEntryName(member->name);
    if (!rel) {
      badName = rel.error();
      break;
    }
    if (rel->empty()) continue;
    entries.push_back({i, joinPath(staging, *rel), member->directory});
  }

  // Files are written on a few threads, each reading the archive through a
  // reader of its own; directories are made here, in archive order, before
  // the files they hold are handed out. When a later entry replaces an
  // earlier one (the same name twice, a file where a later entry needs a
  // directory), the order matters, and everything runs here in order.
  // On a volume that ignores letter case, names that differ only in case
  // are one file (the later entry wins, as for the same name twice).
  const std::string base = cleanPath(staging);
  const PathKeys keys(staging);
  std::unordered_set<std::string> files, directories;
  bool inOrder = false;
  for (const auto& e : entries) {
    if (!keys.knowsApart(e.target)) inOrder = true;
    if (!e.directory && !files.insert(keys.of(e.target)).second) inOrder = true;
    for (std::string d = e.directory ? e.target : dirName(e.target);
         d.size() > base.size() && directories.insert(keys.of(d)).second; d = dirName(d)) {
    }
  }
  for (const auto& f : files) {
    if (directories.count(f)) inOrder = true;
  }
  ParallelJobs jobs(inOrder ? 0 : helperThreads());
  std::vector<std::optional<archive::ZipReader>> readers(jobs.slots());
  readers[0] = std::move(*zip);
  std::unordered_set<std::string> ready;
  auto ensure = [&](const std::string& dir) -> Error {
    if (ready.count(keys.of(dir))) return {};
    if (Error e = ensureDirectory(dir, staging)) return e;
    ready.insert(keys.of(dir));
    return {};
  };
  Error walkErr;
  for (const auto& e : entries) {
    walkErr = ensure(dirName(e.target));
    if (walkErr) break;
    if (e.directory) {
      walkErr = ensure(e.target);
      if (walkErr) break;
      continue;
    }
    // A file written here may stand where a directory was known to be.
    ready.erase(keys.of(e.target));
    bool more = jobs.submit([&, index = e.index, target = e.target](std::size_t slot) -> Error {
      auto& reader = readers[slot];
      if (!reader) {
        auto opened = archive::ZipReader::open(archivePath);
        if (!opened) return opened.error();
        reader = std::move(*opened);
      }
      return reader->extract(index, target, 0666);
    });
    if (!more) break;
  }
  if (Error e = jobs.finish()) return e;
  if (walkErr) return walkErr;
  return badName;
}

Error requireDirectory(const std::string& path, std::string_view label) {
  auto st = statPath(path);
  if (!st) return errorf("%s missing: %s", label, path);
  if (!S_ISDIR(st->st_mode)) return errorf("%s is not a directory: %s", label, path);
  return {};
}

Error removeFileBlockersInDirectoryPath(const std::string& path, const std::string& base) {
  const std::string clean = cleanPath(path);
  const std::string top = cleanPath(base);
  if (clean == top || !within(top, clean)) return {};
  std::string_view rest = std::string_view(clean).substr(top == "." ? 0 : top.size() + 1);
  std::string prefix = top;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    prefix = joinPath(prefix, rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // nothing deeper exists either
      return errorf("stat intermediate directory %s: %w", prefix,
                    Error::Sys("lstat", prefix, errno));
    }
    if (S_ISDIR(st.st_mode)) continue;
    // A file, or a link that may lead anywhere: below base, either is in the way.
    if (Error e = removePath(prefix)) {
      return errorf("remove intermediate file blocking directory %s: %w", prefix, e);
    }
    break;  // what was below it went with it
  }
  return {};
}

Error ensureDirectory(const std::string& path, const std::string& base) {
  if (path.empty() || path == ".") return {};
  const std::string clean = cleanPath(path);
  if (!base.empty()) {
    if (Error e = removeFileBlockersInDirectoryPath(clean, base)) return e;
  }
  auto st = statPath(clean);
  if (st && S_ISDIR(st->st_mode)) return {};
  if (!st && !st.error().isNotExist()) return errorf("stat directory %s: %w", clean, st.error());
  if (st) {
    if (Error e = removePath(clean))
      return errorf("remove file blocking directory %s: %w", clean, e);
  }
  if (Error e = mkdirAll(clean, kDirMode)) return errorf("mkdir %s: %w", clean, e);
  return {};
}

Error copyFile(const std::string& source, const std::string& target, mode_t mode,
               std::string* sha256, const NameTaken& taken) {
  auto in = openFile(source, O_RDONLY);
  if (!in) return in.error();
  TempFile tmp;
  if (Error e = tmp.create(target, mode, taken)) return e;

  download::Sha256 hash;
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  for (;;) {
    ssize_t n = ::read(in->get(), buf.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", source, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<std::size_t>(n));
    if (sha256) hash.update(chunk);
    if (Error e = writeAll(tmp.fd(), chunk, tmp.path())) return e;
  }
  if (Error e = tmp.close()) return e;
  // The rename replaces a file or link at target in one step; only a
  // directory standing there has to go first (an empty one can).
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
    int err = errno;
    if (err != EISDIR && err != ENOTEMPTY && err != EEXIST) {
      return Error::WithCode("rename " + tmp.path() + " " + target + ": " + errnoText(err), err);
    }
    if (Error e = removePath(target)) return e;
    if (Error e = renamePath(tmp.path(), target)) return e;
  }
  tmp.release();
  if (sha256) *sha256 = hash.hexDigest();
  return {};
}

Error copyPayload(const std::string& source, const std::string& target,
                 const CopyOptions& options) {
  CopiedPayload local;
  CopiedPayload& record = options.record ? *options.record : local;
  record.files.clear();

  // The whole list first: the user's files are judged as the user left them,
  // and every name the copy writes is known before a temporary name is chosen.
  struct Source {
    std::string path;
    std::string rel;
    mode_t mode;
  };
  std::vector<Source> sources;
  const std::optional<layout::UserFiles> userFiles =
      options.keepUserFiles ? std::optional<layout::UserFiles>(target) : std::nullopt;
  if (Error e = walkFiles(source, "", [&](const std::string& path, const std::string& rel,
                                          const struct stat& info) -> Error {
        if (!userFiles || !userFiles->keeps(rel)) sources.push_back({path, rel, info.st_mode});
        return {};
      })) {
    return e;
  }

  // Where the target ignores letter case, names that differ only in case are
  // one file: the later one wins, and the earlier is not written at all (two
  // copies of one file at once could leave either's bytes).
  const PathKeys keys(target);
  bool inOrder = false;
  std::unordered_set<std::string> reserved;
  std::unordered_map<std::string, std::size_t> last;
  const std::string top = cleanPath(target);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string dest = joinPath(target, sources[i].rel);
    if (!keys.knowsApart(dest)) inOrder = true;
    last[keys.of(dest)] = i;
    for (std::string d = dest; d.size() > top.size() && reserved.insert(keys.of(d)).second;
         d = dirName(d)) {
    }
  }
  const NameTaken taken = [&reserved, &keys](const std::string& path) {
    return reserved.count(keys.of(path)) > 0;
  };

  // Slots are filled by the helpers; the deque (whose elements never move)
  // grows only here, before the job that fills its slot is queued, and is
  // read after finish().
  std::deque<CopiedPayload::File> copied;
  std::unordered_set<std::string> ready;
  ParallelJobs jobs(inOrder ? 0 : helperThreads());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Once cancelled no further file is started.
    if (options.context.cancelled()) break;
    const Source& from = sources[i];
    const std::string dest = joinPath(target, from.rel);
    if (keys.folds() && last[keys.of(dest)] != i) continue;
    const std::string parent = dirName(dest);
    if (ready.insert(parent).second) {
      if (Error e = ensureDirectory(parent, target)) {
        if (Error jobErr = jobs.finish()) return jobErr;
        return e;
      }
    }
    CopiedPayload::File& file = copied.emplace_back(CopiedPayload::File{from.rel, {}});
    if (!jobs.submit([&from, dest, &file, &taken, &options](std::size_t) {
          if (options.context.cancelled()) return options.context.err();
          return copyFile(from.path, dest, from.mode, &file.sha256, taken);
        })) {
      break;  // a job failed; finish() tells which
    }
  }
  if (Error jobErr = jobs.finish()) return jobErr;
  if (options.context.cancelled()) return options.context.err();
  record.files.assign(std::make_move_iterator(copied.begin()),
                      std::make_move_iterator(copied.end()));
  return {};
}

Error verifyCopiedPayload(const std::string& source, const std::string& target,
                          const CopiedPayload* record) {
  ParallelJobs jobs(helperThreads());
  auto check = [](std::string sourceDigestOrPath, bool isDigest, const std::string& targetPath,
                  const std::string& rel) -> Error {
    std::string want = std::move(sourceDigestOrPath);
    if (!isDigest) {
      auto digest = download::fileSHA256(want);
      if (!digest) return digest.error();
      want = std::move(*digest);
    }
    auto got = download::fileSHA256(targetPath);
    if (!got) return got.error();
    if (*got != want) return errorf("payload copy verification failed: %s", rel);
    return {};
  };
  Error walkErr;
  if (record) {
    for (const auto& f : record->files) {
      if (!jobs.submit([&check, &f, &target](std::size_t) {
            return check(f.sha256, true, joinPath(target, f.rel), f.rel);
          })) {
        break;
      }
    }
  } else {
    walkErr = walkAndCopyFiles(
        source, [&](const std::string& path, const std::string& rel, const struct stat&) -> Error {
          if (!jobs.submit([&check, path, dest = joinPath(target, rel), rel](std::size_t) {
                return check(path, false, dest, rel);
              })) {
            return Error::New("verification stopped");
          }
          return {};
        });
  }
  Error jobErr = jobs.finish();
  return jobErr ? jobErr : walkErr;
}

Error replaceDirectoryPayload(const std::string& source, const std::string& target) {
  if (Error e = removeAll(target)) return errorf("remove payload directory %s: %w", target, e);
  if (Error e = ensureDirectory(target)) return e;
  CopiedPayload copied;
  if (Error e = copyPayload(source, target, {.record = &copied})) return e;
  if (Error e = verifyCopiedPayload(source, target, &copied)) return e;
  // On disk before the caller records the version as applied.
  return platform::syncFileSystem(target);
}

Result<std::string> resolveWebserverPython(const std::string& root, const std::string& webDir) {
  for (const auto& candidate :
       {joinPath(webDir, ".venv", "bin", "python"), layout::webserverPython(root)}) {
    auto st = statPath(candidate);
    if (st && !S_ISDIR(st->st_mode)) return candidate;
  }
  return Error::New("webserver python executable not found for requirements install");
}

Error installPythonRequirements(const Context& ctx, const std::string& root,
                                const std::string& webDir, Logger* logger) {
  const std::string requirements = joinPath(webDir, "requirements.txt");
  auto st = statPath(requirements);
  if (!st || S_ISDIR(st->st_mode)) {
    return errorf("requirements.txt is required after webserver payload apply: %s", requirements);
  }
  auto python = resolveWebserverPython(root, webDir);
  if (!python) return python.error();

  process::Command cmd;
  cmd.program = *python;
  cmd.args = {"-m", "pip", "install", "-r", requirements};
  cmd.dir = webDir;
  cmd.newProcessGroup = true;
  cmd.context = ctx;
  auto run = process::combinedOutput(std::move(cmd));

  const std::string output = trimmed(run.output);
  if (logger && !output.empty()) {
    logger->printf("httpsupdate: pip install requirements output: %s",
                   cutWithMarker(output, 4000, "...(truncated)"));
  }
  if (run.error) {
    return errorf("pip install requirements failed: %w: %s", run.error,
                  cutWithMarker(output, 1200, "...(truncated)"));
  }
  return {};
}

Error applyPayloadWithStoppedWebserver(const std::string& staged, const std::string& live,
                                       const Context& ctx, const std::string& root, Logger* logger,
                                       const MaintenanceRunner& runner) {
  MaintenanceAction action = [staged, live, ctx, root, logger]() -> Error {
    CopiedPayload copied;
    if (Error e = copyPayload(staged, live,
                              {.keepUserFiles = true, .record = &copied, .context = ctx})) {
      return e;
    }
    // A daemon that is stopping leaves the rest to the next attempt: the
    // version is not recorded as applied, so it is applied again whole.
    if (ctx.cancelled()) return ctx.err();
    if (Error e = verifyCopiedPayload(staged, live, &copied)) return e;
    // On disk before the version is recorded as applied: after a power loss
    // the files must not be older than the record says.
    if (Error e = platform::syncFileSystem(live)) return e;
    return installPythonRequirements(ctx, root, live, logger);
  };
  if (!runner) return action();
  return runner(std::move(action));
}

}  // namespace velmorant::httpsupdate
