// Keeping the web application's local files across a reinstall:
// webserver.json, webserver.torrentignore, webserver.torrent and tiles/.
//
// They are moved (renamed; copied only across file systems) into a backup
// folder under the install root just before WEBSERVER is replaced, and moved
// back right after, so that a big tiles tree is never copied and the files
// survive a crash or a reboot in between. The folder has a fixed name: a
// backup that an interrupted install left behind is found by the next
// install, which keeps what it holds and puts it back. Blocks on I/O; the
// installer's thread.
#pragma once

#include <string>

#include "core/error.h"

namespace velmorant::install {

// Moves the local files of webDir into backupDir (created when missing).
// An item the backup already holds is the user's from an interrupted
// install and is kept; webDir's counterpart is then left where it is, to be
// replaced. On an error the items moved so far stay in the backup; put them
// back with restoreWebserverLocalFiles.
Error backupWebserverLocalFiles(const std::string& webDir, const std::string& backupDir);

// Moves every item of backupDir back into webDir, over the payload's file or
// tree of the same name, and removes the emptied backupDir. Items that
// cannot be put back stay in the backup and the first error is returned. A
// missing backupDir restores nothing.
Error restoreWebserverLocalFiles(const std::string& backupDir, const std::string& webDir);

}  // namespace velmorant::install
