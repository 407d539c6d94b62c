// A temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <string>

#include "core/files.h"
#include "core/path.h"

namespace velmorant::test {

class TempDir {
 public:
  TempDir() : root_(*makeTempDir(tempDirectory(), "velmorant-test-")) {}
  ~TempDir() { (void)removeAll(root_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return joinPath(root_, rel); }

 private:
  std::string root_;
};

}  // namespace velmorant::test
