// The storage under a folder: making written files durable in bulk (after
// many files were written, one call puts everything of their file system on
// stable storage, instead of a flush per file), and whether its names tell
// letter case apart. Every call blocks on I/O (a bulk flush for seconds when
// much was written); any thread.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace velmorant::platform {

// Starts writing the file's dirty pages to storage without waiting (nothing
// where the system has no such call), so that a bulk flush after many files
// finds most of them written.
void startWriteback(int fd);

// Writes every dirty page of the file system that holds path (a directory or
// file that exists) to stable storage and waits for it.
Error syncFileSystem(const std::string& path);

// Whether names in the folder tell letter case apart ("a" and "A" two
// entries): false on a case-insensitive volume, the default on macOS. For a
// path not made yet, the nearest folder above it that exists is asked. The
// volume's own answer where it gives one, else a probe: a new file in that
// folder, looked up in upper case, then removed (so the folder must be
// writable; its error otherwise).
Result<bool> namesAreCaseSensitive(const std::string& path);

// The volume's own answer for an existing folder (macOS:
// pathconf(_PC_CASE_SENSITIVE)); nullopt where the system has no such
// question or the volume does not answer it.
std::optional<bool> volumeNamesAreCaseSensitive(const std::string& dir);

}  // namespace velmorant::platform
