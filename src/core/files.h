// File-system operations returning error values in the conventional
// "op path: reason" form. Each call may block on I/O; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmorant {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kExecMode = 0755;

Result<std::string> readFile(const std::string& path);

// Creates the file with `mode` when missing, otherwise truncates it and keeps
// its mode, then writes all bytes.
Error writeFile(const std::string& path, std::string_view data, mode_t mode = kFileMode);

// Where a durable write stopped.
enum class DurableWriteStage { Done, WriteTemp, Rename };

struct DurableWriteResult {
  DurableWriteStage stage = DurableWriteStage::Done;
  Error error;
  explicit operator bool() const { return stage != DurableWriteStage::Done; }
};

// How long a durable write waits for the disk. Full: until the drive holds
// the new content (on macOS F_FULLFSYNC, as fsync there may leave it in the
// drive's cache): records and version files, which decisions are made on.
// Ordered: only until the disk will write the content before the rename (on
// macOS F_BARRIERFSYNC, milliseconds cheaper): documents rewritten often,
// where a power loss may cost the latest one but never leaves a torn or
// empty file. On Linux a replacement waits for nothing: ext4 and btrfs
// write a file renamed over another before the rename, and a flush there
// is a wake-up of the journal at every state change of an idle daemon; a
// new file is still flushed.
enum class Durability { Full, Ordered };

// Replaces the file at `path` so that every reader, also after kill -9 or a
// power loss, sees the old content or the new one, never a part or an empty
// file: the bytes go to a new temporary file beside it (PATH.XXXXXX.tmp),
// which is flushed to disk and renamed over `path`; then the directory is
// flushed. The target is never removed first. An existing target keeps its
// permission bits; a new one gets `mode` less the umask. On any failure the
// temporary file is removed and the old content stays.
DurableWriteResult writeFileDurably(const std::string& path, std::string_view data,
                                    mode_t mode = kFileMode,
                                    Durability durability = Durability::Full);

// The same, with the content written by `fill` into the open temporary file
// (`tmpPath` is its name, for error texts).
using FillFn = std::function<Error(int fd, const std::string& tmpPath)>;
DurableWriteResult writeFileDurablyWith(const std::string& path, mode_t mode, const FillFn& fill,
                                        Durability durability = Durability::Full);

// Flushes an open file's data to stable storage (also past the drive's cache
// on macOS), as the durable writes above do before the rename.
Error syncFile(int fd, const std::string& path, Durability durability = Durability::Full);

// Flushes a directory's entries (a rename or a new name in it) to disk;
// best effort, since some file systems refuse it.
void syncDirectory(const std::string& dir, Durability durability = Durability::Full);

// mkdir -p; existing directories are fine.
Error mkdirAll(const std::string& path, mode_t mode = kDirMode);
// Removes a file or a whole tree; a missing path is no error.
Error removeAll(const std::string& path);
// Removes one file or empty directory.
Error removePath(const std::string& path);
Error renamePath(const std::string& from, const std::string& to);

// stat / lstat with "stat PATH: reason" / "lstat PATH: reason" errors.
Result<struct stat> statPath(const std::string& path);
Result<struct stat> lstatPath(const std::string& path);
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);

// The path made absolute against the working directory and cleaned; the
// cleaned path itself when the working directory cannot be read.
std::string absolutePath(const std::string& path);

// Resolves symbolic links ("realpath"); the path must exist.
Result<std::string> resolveSymlinks(const std::string& path);

// Names in a directory, sorted, without "." and "..".
Result<std::vector<std::string>> listDirectory(const std::string& path);

// Creates a new directory `dir`/`prefix`XXXXXX with a random suffix.
Result<std::string> makeTempDir(const std::string& dir, const std::string& prefix);
// The system's temporary directory: $TMPDIR, or /tmp when that is empty.
std::string tempDirectory();

// An open file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now; the close error is reported with `path` in its text.
  Error close(std::string_view path = {});

 private:
  int fd_ = -1;
};

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = kFileMode);
// Writes everything, retrying short writes and EINTR.
Error writeAll(int fd, std::string_view data, std::string_view pathForErrors = {});
// Copies the rest of `from` into `to`; errors name the paths.
Error copyFileContents(int from, int to, std::string_view fromPath, std::string_view toPath);

}  // namespace velmorant
