#include "install/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/path.h"
#include "install/payload_archive.h"

namespace velmorant::install {

namespace {

constexpr const char* kLocalFiles[] = {"webserver.json", "webserver.torrentignore",
                                       "webserver.torrent"};
constexpr const char* kTiles = "tiles";

// Parents 0755, the target created or truncated 0644, the bytes copied; the
// copy error, else the close error.
Error copyFile(const std::string& from, const std::string& to) {
  if (Error e = mkdirAll(dirName(to), kDirMode)) return e;
  auto in = openFile(from, O_RDONLY);
  if (!in) return in.error();
  auto out = openFile(to, O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (!out) return out.error();
  if (Error e = copyFileContents(in->get(), out->get(), from, to)) return e;
  return out->close(to);
}

// Directories (the root included) become directories 0755 at the same
// relative path, everything else is copied as a file; lexical order.
Error copyTree(const std::string& from, const std::string& to) {
  if (Error e = mkdirAll(to, kDirMode)) return e;
  auto names = listDirectory(from);
  if (!names) return names.error();
  for (const auto& name : *names) {
    std::string src = joinPath(from, name);
    std::string dst = joinPath(to, name);
    Error e = isDirectory(src) ? copyTree(src, dst) : copyFile(src, dst);
    if (e) return e;
  }
  return {};
}

// Every file under `from` has a twin with the same bytes under `to`.
bool treeContainedIn(const std::string& from, const std::string& to) {
  auto names = listDirectory(from);
  if (!names) return false;
  for (const auto& name : *names) {
    std::string src = joinPath(from, name);
    std::string dst = joinPath(to, name);
    if (isDirectory(src)) {
      if (!treeContainedIn(src, dst)) return false;
      continue;
    }
    auto a = readFile(src);
    auto b = readFile(dst);
    if (!a || !b || *a != *b) return false;
  }
  return true;
}

}  // namespace

bool localFilesIntact(const std::string& backupDir, const std::string& webDir) {
  return treeContainedIn(backupDir, webDir);
}

Result<std::string> backupWebserverLocalFiles(const std::string& webDir) {
  auto backup = makeTempDir(tempDirectory(), "velmorant-ws-");
  if (!backup) return backup.error();
  if (!pathExists(webDir)) return *backup;
  auto fail = [&](Error e) -> Result<std::string> {
    (void)removeAll(*backup);
    return e;
  };
  for (const char* name : kLocalFiles) {
    std::string src = joinPath(webDir, name);
    if (!pathExists(src)) continue;
    if (Error e = copyFile(src, joinPath(*backup, name))) return fail(e);
  }
  std::string tiles = joinPath(webDir, kTiles);
  if (pathExists(tiles)) {
    if (Error e = copyTree(tiles, joinPath(*backup, kTiles))) return fail(e);
  }
  return *backup;
}

Error restoreWebserverLocalFiles(const std::string& backupDir, const std::string& webDir) {
  if (backupDir.empty()) return {};
  for (const char* name : kLocalFiles) {
    std::string src = joinPath(backupDir, name);
    auto st = statPath(src);
    if (!st) {
      if (st.error().isNotExist()) continue;
      return st.error();
    }
    if (Error e = copyFile(src, joinPath(webDir, name))) return e;
  }
  std::string tiles = joinPath(backupDir, kTiles);
  if (isDirectory(tiles)) {
    if (Error e = removeDirRetry(joinPath(webDir, kTiles))) return e;
    if (Error e = copyTree(tiles, joinPath(webDir, kTiles))) return e;
  }
  return {};
}

}  // namespace velmorant::install
