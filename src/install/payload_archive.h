// Installing the payload archive into an install root: unpack into a scratch
// directory, check the required top-level directories, move them into place,
// and write the first webserver.json when the payload carries none.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"

namespace velmorant::install {

// Unpacks the archive into a scratch directory "initial-payload-*" under the
// root's runtime directory (which must exist), then replaces webDir with its
// WEBSERVER and extDir with its browser_extension_submitter, writes the first
// configuration into webDir when it has no webserver.json, and replaces
// devExtDir only when the payload carries velmorant_developer_extension. The
// scratch directory is removed on every way out. Errors are returned
// unchanged; a failure after the first move leaves earlier moves in place.
// Blocks on I/O (and on removal retries); one caller at a time per root.
Error installPayloadArchive(const std::string& archive, const std::string& root,
                            const std::string& webDir, const std::string& extDir,
                            const std::string& devExtDir);

// The first webserver.json of a fresh installation for this deployment's
// gateway hosts: two-space indent, arrays of scalars on one line, a trailing
// line break. Pure; any thread.
std::string firstWebserverConfig();

// How removeDirRetry tries. The defaults are the installer's: ten tries with
// a 0.35 s pause after each failed one (also after the last).
struct RemoveRetry {
  int tries = 10;
  std::chrono::milliseconds pause{350};
  // One removal attempt of a tree or file; a missing path must count as
  // success. Empty means the file system's removal.
  std::function<Error(const std::string&)> remove;
};

// Removes a directory tree (or a file), retrying; a path that does not exist
// is success. After the last failed try its error is returned.
// Blocks (up to tries x pause); any thread.
Error removeDirRetry(const std::string& path, const RemoveRetry& how = {});

}  // namespace velmorant::install
