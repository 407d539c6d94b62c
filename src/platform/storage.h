// Making written files durable in bulk: after many files were written, one
// call puts everything of their file system on stable storage, instead of a
// flush per file. Blocks until done (seconds when much was written); any thread.
#pragma once

#include <string>

#include "core/error.h"

namespace velmorant::platform {

// Writes every dirty page of the file system that holds path (a directory or
// file that exists) to stable storage and waits for it.
Error syncFileSystem(const std::string& path);

}  // namespace velmorant::platform
