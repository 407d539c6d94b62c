// A guard on the file system for fuzz targets that write: while a WriteGuard
// lives, creating, writing, renaming, removing or changing the mode of a
// path outside its folder aborts the process (a crash for libFuzzer). The
// C library's functions that change files are interposed: the program's own
// definitions (write_guard.cpp) take their place, check the path (its
// parent's symbolic links resolved) and hand over to the C library.
// Single-threaded, like libFuzzer.
#pragma once

#include <string>

namespace velmorant::fuzz {

class WriteGuard {
 public:
  explicit WriteGuard(const std::string& allowedDir);
  ~WriteGuard();
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
};

// Fails when the tree holds a symbolic link anywhere.
void failOnSymlinks(const std::string& dir);

}  // namespace velmorant::fuzz
