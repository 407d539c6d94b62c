#include "install/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/path.h"
#include "install/payload_archive.h"

namespace velmorant::install {

namespace {

// The local files, in the order they are moved.
constexpr const char* kLocalItems[] = {"webserver.json", "webserver.torrentignore",
                                       "webserver.torrent", "tiles"};

// A symbolic link counts as present (it is moved, not followed).
bool present(const std::string& path) { return lstatPath(path).ok(); }

bool isRealDirectory(const std::string& path) {
  auto st = lstatPath(path);
  return st && S_ISDIR(st->st_mode);
}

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

// Renames `from` to `to`. Across file systems (a folder mounted inside
// WEBSERVER) it copies under a temporary name, renames the whole copy into
// place and only then removes the original, so a crash leaves a whole item
// on at least one side.
Error moveItem(const std::string& from, const std::string& to) {
  Error moved = renamePath(from, to);
  if (!moved || moved.code() != EXDEV) return moved;
  const std::string partial = to + ".partial";
  (void)removeAll(partial);
  Error e = isDirectory(from) ? copyTree(from, partial) : copyFile(from, partial);
  if (!e) e = renamePath(partial, to);
  if (e) {
    (void)removeAll(partial);
    return e;
  }
  return removeAll(from);
}

}  // namespace

Error backupWebserverLocalFiles(const std::string& webDir, const std::string& backupDir) {
  if (Error e = mkdirAll(backupDir, kDirMode)) return e;
  // The folder's own name is on disk before anything moves into it: after a
  // power loss the moved files would otherwise be in a folder that is not.
  syncDirectory(dirName(backupDir));
  for (const char* name : kLocalItems) {
    const std::string kept = joinPath(backupDir, name);
    const std::string live = joinPath(webDir, name);
    // Already in the backup: the user's, left by an interrupted install;
    // what WEBSERVER has under that name now is the payload's.
    if (present(kept) || !present(live)) continue;
    if (Error e = moveItem(live, kept)) return e;
  }
  // The moves must outlast a power loss that the replacement of WEBSERVER survives.
  syncDirectory(backupDir);
  syncDirectory(webDir);
  return {};
}

Error restoreWebserverLocalFiles(const std::string& backupDir, const std::string& webDir) {
  if (!present(backupDir)) return {};
  Error first;
  for (const char* name : kLocalItems) {
    const std::string kept = joinPath(backupDir, name);
    const std::string live = joinPath(webDir, name);
    if (!present(kept)) continue;
    // A file is renamed over the payload's; a tree takes the place of the payload's.
    Error e = isRealDirectory(kept) ? removeDirRetry(live) : Error();
    if (!e) e = moveItem(kept, live);
    if (e && !first) first = e;
  }
  // WEBSERVER was just put in place by a rename: its name too is on disk
  // before the backup, the only other copy of the user's files, goes.
  syncDirectory(webDir);
  syncDirectory(dirName(webDir));
  if (first) return first;
  return removeAll(backupDir);
}

}  // namespace velmorant::install
