// The lock that lets one daemon own an install root: an advisory flock on
// runtime/daemon_singleton.lock, held for as long as the file stays open. The
// system drops it when the process ends in any way.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/files.h"

namespace velmorant::process {

// The held lock. Movable, not copyable; destroying a held guard releases it.
// Taken and released on the daemon's start-up thread.
class daemonSingletonGuard {
 public:
  daemonSingletonGuard() = default;
  daemonSingletonGuard(daemonSingletonGuard&&) noexcept = default;
  daemonSingletonGuard& operator=(daemonSingletonGuard&&) noexcept = default;
  daemonSingletonGuard(const daemonSingletonGuard&) = delete;
  daemonSingletonGuard& operator=(const daemonSingletonGuard&) = delete;
  ~daemonSingletonGuard() = default;

  // Unlocks and closes the file; does nothing when not held. Errors ignored.
  void Release();
  bool held() const { return file_.valid(); }

 private:
  friend Result<daemonSingletonGuard> acquireDaemonSingleton(std::string_view installRoot);
  explicit daemonSingletonGuard(UniqueFd f) : file_(std::move(f)) {}
  UniqueFd file_;
};

// Creates runtime (0755), opens the lock file (0644, never truncated) and takes
// the lock without waiting. Fails with "daemon already owns installRoot ROOT"
// (ROOT cleaned lexically) when anyone holds it, this process included, or
// with the mkdir / open error. Blocks only on the file system.
Result<daemonSingletonGuard> acquireDaemonSingleton(std::string_view installRoot);

}  // namespace velmorant::process
