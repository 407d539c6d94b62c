// Unpacking a ZIP archive into a directory, refusing members that would land
// outside it.
#pragma once

#include <sys/types.h>
#include <zip.h>

#include <functional>
#include <string>
#include <string_view>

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

// Writes member `index` of an open archive to target (parents 0755, created or
// truncated with mode), reading it to the end because only the read that
// reaches the end checks the CRC; a target that did not arrive whole is
// removed. zipFailure makes the error for a libzip failure while opening
// ("open") or reading ("read") the member. May block on I/O; any thread.
using ZipFailureFn = std::function<Error(std::string_view op, zip_error_t* error)>;
Error extractZipMember(zip_t* archive, zip_uint64_t index, const std::string& target, mode_t mode,
                       const ZipFailureFn& zipFailure);

}  // namespace velmorant::install
