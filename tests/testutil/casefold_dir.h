// A folder whose names ignore letter case, as on the volumes macOS formats by
// default: the harness's case-folding file system (tests/harness/casefold_fs.py,
// FUSE) mounted over a temporary folder for one test, unmounted afterwards.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "testutil/tempdir.h"

namespace velmorant::test {

class CaseInsensitiveDir {
 public:
  CaseInsensitiveDir();
  ~CaseInsensitiveDir();
  CaseInsensitiveDir(const CaseInsensitiveDir&) = delete;
  CaseInsensitiveDir& operator=(const CaseInsensitiveDir&) = delete;

  // Why the folder cannot exist on this machine (not Linux, or no /dev/fuse);
  // empty when it can.
  const std::string& unavailable() const { return unavailable_; }
  // Why mounting failed where it could have worked; empty when mounted.
  const std::string& failure() const { return failure_; }

  std::string root() const { return temp_.path("mount"); }
  std::string path(std::string_view rel) const { return joinPath(root(), rel); }

 private:
  TempDir temp_;
  pid_t server_ = -1;
  bool mounted_ = false;
  std::string unavailable_;
  std::string failure_;
};

}  // namespace velmorant::test

// Skips the test without FUSE, fails it when the folder could not be mounted.
#define VELMORANT_REQUIRE_CASE_INSENSITIVE_DIR(dir)                 \
  do {                                                              \
    if (!(dir).unavailable().empty()) GTEST_SKIP() << (dir).unavailable(); \
    ASSERT_EQ((dir).failure(), "");                                 \
  } while (0)
