#include "layout/retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "layout/paths.h"

namespace velmorant::layout {

std::string updateDownloadsDir(std::string_view root) {
  return runtimeFile(root, "update_downloads");
}

std::optional<std::int64_t> versionInName(std::string_view name, std::string_view prefix,
                                          std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !hasPrefix(name, prefix) ||
      !hasSuffix(name, suffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits[0] == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return parseDecimalInt64(digits);
}

void pruneVersionEntries(const std::string& dir, std::string_view prefix, std::string_view suffix,
                         const std::set<std::int64_t>& keep,
                         const std::function<void(const Error&)>& onError) {
  auto names = listDirectory(dir);
  if (!names) return;
  for (const auto& name : *names) {
    auto v = versionInName(name, prefix, suffix);
    if (!v || keep.count(*v)) continue;
    if (Error e = removeAll(joinPath(dir, name)); e && onError) onError(e);
  }
}

namespace {

bool isTemporaryName(std::string_view name) {
  return hasSuffix(name, ".tmp") || hasSuffix(name, ".part");
}

class StaleSweep {
 public:
  StaleSweep(std::chrono::seconds maxAge, const std::function<void(const Error&)>& onError)
      : cutoff_(std::time(nullptr) - maxAge.count()), onError_(onError) {}

  // The temporary files directly in dir whose names start with namePrefix;
  // with recursive, also those in its real (not linked) subfolders.
  void sweep(const std::string& dir, std::string_view namePrefix, bool recursive) {
    auto names = listDirectory(dir);
    if (!names) return;
    for (const auto& name : *names) {
      const std::string path = joinPath(dir, name);
      auto st = lstatPath(path);
      if (!st) continue;
      if (S_ISDIR(st->st_mode)) {
        if (recursive) sweep(path, namePrefix, true);
        continue;
      }
      if (!S_ISREG(st->st_mode) || !hasPrefix(name, namePrefix) || !isTemporaryName(name) ||
          st->st_mtime >= cutoff_) {
        continue;
      }
      if (Error e = removePath(path)) {
        if (onError_) onError_(e);
        continue;
      }
      ++removed_;
    }
  }

  int removed() const { return removed_; }

 private:
  const std::time_t cutoff_;
  const std::function<void(const Error&)>& onError_;
  int removed_ = 0;
};

}  // namespace

int removeStaleTemporaries(const std::string& root, std::chrono::seconds maxAge,
                           const std::function<void(const Error&)>& onError) {
  StaleSweep s(maxAge, onError);
  s.sweep(runtimeDir(root), "", false);
  s.sweep(updateDownloadsDir(root), "", true);
  s.sweep(dependencyCacheRoot(root), "", true);
  s.sweep(dirName(daemonExePath(root)), "", false);
  // Folders that also hold the user's files: only the leftovers of the one
  // document this program writes there.
  s.sweep(cleanPath(root), baseName(installJSONPath(root)) + ".", false);
  s.sweep(webserverDir(root), baseName(webserverConfigPath(root)) + ".", false);
  return s.removed();
}

}  // namespace velmorant::layout
