// Unpacking a ZIP archive into a directory, refusing members that would land
// outside it.
#pragma once

#include <string>

#include "core/error.h"

namespace velmorant::install {

// Unpacks every member of the archive into dest (created 0755 with its
// parents), in archive order. A member whose cleaned target is neither dest
// nor beneath it ends the whole extraction with "zip path escapes destination"
// (what was written before stays). Directories are made 0755; files get the
// permission bits the archive records, masked to 0777 (no setuid, setgid or
// sticky), subject to the umask. Symbolic-link members become plain files
// (0644) holding the link text, so no member can redirect a later one. A
// member whose data fails its checksum is not left behind.
// May block on I/O; any thread.
Error unzipArchive(const std::string& archive, const std::string& dest);

}  // namespace velmorant::install
