// Keeping the web application's local files across a reinstall:
// webserver.json, webserver.torrentignore, webserver.torrent and tiles/.
#pragma once

#include <string>

#include "core/error.h"

namespace velmorant::install {

// Copies the local files of webDir that exist into a new "velmorant-ws-*"
// directory in the system's temporary directory and answers it (empty when
// webDir does not exist). On a copy error the backup is removed and the error
// returned. Blocks on I/O; the installer's thread.
Result<std::string> backupWebserverLocalFiles(const std::string& webDir);

// Puts the backed-up files over those of webDir and replaces webDir/tiles
// with the backed-up tree. An empty backup name restores nothing.
// Blocks on I/O; the installer's thread.
Error restoreWebserverLocalFiles(const std::string& backupDir, const std::string& webDir);

// Whether every file of the backup is still in webDir with the same bytes
// (so the backup is no longer the only copy). Blocks on I/O.
bool localFilesIntact(const std::string& backupDir, const std::string& webDir);

}  // namespace velmorant::install
