// Temporary files beside the files they become: a name no other writer holds.
// Each call may block on I/O; any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "core/error.h"
#include "core/files.h"

namespace velmorant {

// A new temporary file beside `path`, open for writing: PATH.XXXXXX.tmp with a
// random XXXXXX, unique among concurrent writers in this and other processes
// (O_EXCL), never reached through a link (O_NOFOLLOW), with `mode` less the
// umask; the .tmp ending lets leftovers of a killed writer be recognised. A
// name that `taken` answers true for is never used: a writer that puts the
// files of a whole tree into place at once passes the tree's own names, so a
// temporary file never stands where one of them goes. The caller renames or
// removes the file.
struct TempFileBeside {
  UniqueFd fd;
  std::string path;
};
using NameTaken = std::function<bool(const std::string& path)>;
Result<TempFileBeside> createTempFileBeside(const std::string& path, mode_t mode,
                                            const NameTaken& taken = {});

}  // namespace velmorant
