// A pidfd of the watched process, taken before the fork: it becomes readable
// when that process has ended, and unlike the parent's id it cannot name
// another process later.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exit_watch.h"

namespace velmorant::platform {

Result<UniqueFd> prepareExitWatch() {
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!fd.valid()) return Error::Wrap("pidfd_open", Error::Errno(errno));
  return fd;
}

ExitWatchEvent awaitExitOrReadable(pid_t /*watched*/, int handle, int fd) {
  pollfd fds[2] = {{handle, POLLIN, 0}, {fd, POLLIN, 0}};
  while (true) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ExitWatchEvent::Failed;
    if (fds[0].revents != 0) return ExitWatchEvent::WatchedEnded;
    if (fds[1].revents != 0) return ExitWatchEvent::Readable;
  }
}

}  // namespace velmorant::platform
