// Noticing files dropped into a directory through the system's file events
// (inotify on Linux, kqueue on macOS) instead of looking again and again, so
// that an idle process is not woken up for nothing.
//
// Threading: onChange runs on a thread of the watch (on Linux one thread
// serves every watch of a directory), and must not start or destroy a
// watch; once the destructor has returned, onChange is never called again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace velmorant::platform {

class DirectoryWatch {
 public:
  virtual ~DirectoryWatch() = default;

  // Watches dir and calls onChange soon after a file named `name` in it was
  // closed after writing or moved in (Linux), or after any entry of dir was
  // added, removed or renamed (macOS, whose events carry no names: the
  // caller looks for itself). Also when events were lost or the directory
  // itself went away (after which nothing more is reported).
  static Result<std::unique_ptr<DirectoryWatch>> start(const std::string& dir,
                                                       const std::string& name,
                                                       std::function<void()> onChange);
};

}  // namespace velmorant::platform
