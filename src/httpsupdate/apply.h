// Payload application: a verified payload archive becomes the live
// directories of an install root. Unpacking under strict entry-name rules
// into a staging directory, the root checks, the whole replacement of the
// extension directory, the file-by-file overlay of the web application
// (local files kept) with every copied file checked by SHA-256, and the
// Python requirements step, all inside one maintenance action while the
// supervisor keeps the web application stopped.
//
// Threading: every operation blocks the calling thread on file I/O (the
// overlay copy and its verification also use a few helper threads of their
// own); nothing is shared between calls. The maintenance action runs on
// whichever thread the runner gives it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/temp_file.h"

namespace velmorant::httpsupdate {

// The two roots a payload archive may hold, and their labels for requireDirectory.
inline constexpr std::string_view kWebserverRoot = "WEBSERVER";
inline constexpr std::string_view kExtensionRoot = "browser_extension_submitter";
inline constexpr std::string_view kWebserverRootLabel = "WEBSERVER payload root";
inline constexpr std::string_view kExtensionRootLabel = "browser_extension_submitter payload root";

// Work that needs the web application stopped, and the daemon's way of
// running it so: hand it to the supervisor, wait, return its error (or the
// daemon context's error when the daemon stops first).
using MaintenanceAction = std::function<Error()>;
using MaintenanceRunner = std::function<Error(MaintenanceAction)>;

// The cleaned relative path of an archive entry: "WEBSERVER/a/b". An empty or
// blank name gives "" (skip the entry). Errors: "invalid client payload root
// %q in zip entry: %s" when the first "/"-separated segment is not exactly
// one of the two roots; "invalid zip entry: %s" for a "." or ".." segment.
// Empty segments drop out; a backslash is no separator. Pure; any thread.
Result<std::string> sanitizePayloadEntryName(std::string_view name);

// Unpacks every entry, in central-directory order, below staging: directory
// entries become directories (0755), all others regular files (0666 before
// the umask; permission bits and times of the archive are not applied). The
// first bad name or failing entry ends the unpacking (that entry's file is
// removed); a later entry with the same name overwrites an earlier one (on a
// volume that ignores letter case, also one whose name differs only in case;
// such entries are written one after the other, never at once).
Error extractPayload(const std::string& archive, const std::string& staging);

// "%s missing: %s" (label, path) when the path cannot be examined, "%s is not
// a directory: %s" when it is something else.
Error requireDirectory(const std::string& path, std::string_view label);

// Makes path a directory (0755, with parents). A non-directory standing at
// path is deleted ("remove file blocking directory %s: %w"). With a base (a
// directory that path lies in), anything in the way between base and path is
// cleared too (removeFileBlockersInDirectoryPath); nothing at or above base is
// ever deleted, and the base itself is followed when it is a link. Other
// errors: "stat directory %s: %w", "mkdir %s: %w".
Error ensureDirectory(const std::string& path, const std::string& base = {});

// Deletes every file or symbolic link that stands where a directory of path
// must be, at each prefix of path strictly below base and at path itself:
// links are removed, never followed, so nothing outside base is written
// through them. Errors: "stat intermediate directory %s: %w", "remove
// intermediate file blocking directory %s: %w". Nothing happens when path
// does not lie below base.
Error removeFileBlockersInDirectoryPath(const std::string& path, const std::string& base);

// Copies one file to target through a temporary file of its own beside it
// (createTempFileBeside: a new name, never one that taken claims, created
// with the low nine bits of mode, never through a link standing there), then
// replaces target by a rename, so a reader sees the old or the new file. When
// sha256 is given, it receives the digest of the bytes copied.
Error copyFile(const std::string& source, const std::string& target, mode_t mode,
               std::string* sha256 = nullptr, const NameTaken& taken = {});

// What one copyPayload wrote: each file's path relative to the source and
// the SHA-256 of the bytes written, in walk order.
struct CopiedPayload {
  struct File {
    std::string rel;
    std::string sha256;
  };
  std::vector<File> files;
};

struct CopyOptions {
  // Web application overlays: webserver.json and everything under tiles/ are
  // the user's once they exist in the target, and are left as they are (also
  // when something of the user's stands in the way of their directories; in
  // any letter case where the target's volume ignores it): layout::UserFiles.
  bool keepUserFiles = false;
  // Receives what was copied, for verifyCopiedPayload.
  CopiedPayload* record = nullptr;
  // Once cancelled, no further file is started and the copy returns the
  // context's error: the daemon's shutdown does not wait for a whole payload.
  Context context{};
};

// Lays the source tree over the target: every non-directory entry of the
// source (walked depth first, names in lexical order, links not followed
// while walking) is copied with copyFile and its source's permission bits;
// directories appear only as parents of copied files; files only in the
// target stay. A file or link in the target where a directory must go is
// replaced by the directory; links in the target are never followed. No
// temporary file takes a name that the source tree holds (a payload may ship
// both X and X.tmp). Where the target's volume ignores letter case, source
// names that differ only in case are one file: the later one in walk order is
// copied, the earlier not at all. The first error ends the copy.
Error copyPayload(const std::string& source, const std::string& target,
                  const CopyOptions& options = {});

// Checks the copied files against the source by SHA-256: with a record, each
// recorded file of the target against the digest taken while copying; without
// one, every file of the source against its counterpart. Errors: those of
// reading either file, "payload copy verification failed: %s" (the relative
// path) for a difference. Run it after the whole copy.
Error verifyCopiedPayload(const std::string& source, const std::string& target,
                          const CopiedPayload* record = nullptr);

// Empties the target completely ("remove payload directory %s: %w") and
// refills it from the source, verified and flushed to disk.
Error replaceDirectoryPayload(const std::string& source, const std::string& target);

// The interpreter for the requirements step: the first of
// webDir/.venv/bin/python and root/WEBSERVER/.venv/bin/python that exists and
// is no directory; else "webserver python executable not found for
// requirements install".
Result<std::string> resolveWebserverPython(const std::string& root, const std::string& webDir);

// Runs `python -m pip install -r requirements.txt` in webDir, bound to ctx
// (cancellation kills it). Its output is logged as "httpsupdate: pip install
// requirements output: %s" (first 4000 bytes). Errors: "requirements.txt is
// required after webserver payload apply: %s", the interpreter's, "pip
// install requirements failed: %w: %s" (output cut to 1200 bytes). A null
// logger logs nothing.
Error installPythonRequirements(const Context& ctx, const std::string& root,
                                const std::string& webDir, Logger* logger);

// The web application step as one action: overlay the staged files on the
// live directory (keeping the user's files), verify them, flush them to disk,
// install the requirements. Handed to the runner, or run at once on the
// calling thread when there is none. Returns the action's error.
Error applyPayloadWithStoppedWebserver(const std::string& staged, const std::string& live,
                                       const Context& ctx, const std::string& root, Logger* logger,
                                       const MaintenanceRunner& runner);

}  // namespace velmorant::httpsupdate
