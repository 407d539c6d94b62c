// A watcher that ends a child's process group when this process dies, also
// by SIGKILL: macOS has no parent-death signal at all, and Linux's ends the
// child alone, not what the child started. The watcher is a small process
// forked from this one; it waits for this process to end (a pidfd on Linux,
// kqueue on macOS) and then stops the group (SIGTERM, the grace, SIGKILL).
// When the group has ended in order, release() sends it away unused. The
// process-group record (group_record.h) stays the fallback for a watcher
// that could not start or was itself killed.
//
// Threading: one owner; start() from any thread.
#pragma once

#include <sys/types.h>

#include "core/error.h"
#include "core/files.h"
#include "core/format.h"

namespace velmorant::process {

class GroupWatcher {
 public:
  GroupWatcher() = default;
  GroupWatcher(GroupWatcher&& o) noexcept;
  GroupWatcher& operator=(GroupWatcher&& o) noexcept;
  GroupWatcher(const GroupWatcher&) = delete;
  GroupWatcher& operator=(const GroupWatcher&) = delete;
  // Releases the watcher.
  ~GroupWatcher();

  // Starts a watcher for `group` (a process group id above 1). The watcher
  // keeps no descriptor of this process but its own two, blocks every signal
  // but SIGKILL, and leads a process group of its own, so a signal to this
  // process's group or terminal does not take it along.
  static Result<GroupWatcher> start(pid_t group, Duration grace);

  // The watcher leaves without signalling anything; waits until it has.
  void release();

  // The watcher's process id; 0 when none runs.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  UniqueFd release_;
};

}  // namespace velmorant::process
