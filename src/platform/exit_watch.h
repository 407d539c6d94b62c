// Waiting for a process to end from another process that it forked: how a
// watcher notices that the daemon has died, however it died (kill -9
// included), without being its parent.
#pragma once

#include <sys/types.h>

#include "core/error.h"
#include "core/files.h"

namespace velmorant::platform {

// Called by the process to be watched, before it forks the watcher, which
// inherits the handle. Linux: a pidfd of the calling process. macOS: none (an
// invalid descriptor): a kqueue does not survive fork, so the watcher asks
// the kernel itself.
Result<UniqueFd> prepareExitWatch();

// What ended a wait.
enum class ExitWatchEvent { WatchedEnded, Readable, Failed };

// In the forked watcher, so async-signal-safe (no allocation, no locks):
// blocks until the process `watched` has ended (`handle` from
// prepareExitWatch) or `fd` is readable (data or end of file). A process
// that ended before the wait began counts as ended. Failed sets errno.
ExitWatchEvent awaitExitOrReadable(pid_t watched, int handle, int fd);

}  // namespace velmorant::platform
