// The locks on an install root: the one that lets one daemon own it (an
// advisory flock on runtime/daemon_singleton.lock) and the one that lets one
// installer at a time work on it (runtime/install.lock, apart, so that a
// daemon never waits for an installer's). Each is held for as long as its
// file stays open; the system drops it when the process ends in any way, and
// the file is closed across exec, so a started process never inherits it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files.h"

namespace velmorant::process {

// A held lock. Movable, not copyable; destroying a held lock releases it.
// The daemon's is taken and released on its start-up thread.
class RootLock {
 public:
  RootLock() = default;
  RootLock(RootLock&&) noexcept = default;
  RootLock& operator=(RootLock&&) noexcept = default;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;
  ~RootLock() = default;

  // Opens the file (0644 when created, never truncated) and takes its lock
  // without waiting; nullopt when anyone holds it, this process included.
  static Result<std::optional<RootLock>> tryTake(const std::string& path);

  // Unlocks and closes the file; does nothing when not held. Errors ignored.
  void Release();
  bool held() const { return file_.valid(); }

 private:
  explicit RootLock(UniqueFd f) : file_(std::move(f)) {}
  UniqueFd file_;
};

using daemonSingletonGuard = RootLock;

// Creates runtime (0755), opens the lock file (0644, never truncated) and takes
// the lock without waiting. Fails with "daemon already owns installRoot ROOT"
// (ROOT cleaned lexically) when anyone holds it, this process included, or
// with the mkdir / open error. Blocks only on the file system.
Result<daemonSingletonGuard> acquireDaemonSingleton(std::string_view installRoot);

// The installer's lock, taken as the daemon's is, without waiting. Fails with
// "another installer is already installing into ROOT; wait until it has
// finished" (ROOT cleaned lexically) when anyone holds it, or with the mkdir /
// open error.
Result<RootLock> acquireInstallerLock(std::string_view installRoot);

}  // namespace velmorant::process
