// kqueue's process filter: NOTE_EXIT arrives when the watched process has
// ended. The watcher registers it itself after the fork (a kqueue is not
// inherited); a process gone before that is refused with ESRCH, or has left
// the watcher to another parent.
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>

#include "platform/exit_watch.h"

namespace velmorant::platform {

Result<UniqueFd> prepareExitWatch() { return UniqueFd(); }

ExitWatchEvent awaitExitOrReadable(pid_t watched, int /*handle*/, int fd) {
  const int kq = ::kqueue();
  if (kq < 0) return ExitWatchEvent::Failed;
  struct kevent changes[2];
  EV_SET(&changes[0], static_cast<uintptr_t>(watched), EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
  EV_SET(&changes[1], static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD, 0, 0, nullptr);
  if (::kevent(kq, changes, 2, nullptr, 0, nullptr) != 0) {
    const bool gone = errno == ESRCH;
    ::close(kq);
    return gone ? ExitWatchEvent::WatchedEnded : ExitWatchEvent::Failed;
  }
  if (::getppid() != watched) {
    ::close(kq);
    return ExitWatchEvent::WatchedEnded;
  }
  while (true) {
    struct kevent event {};
    const int n = ::kevent(kq, nullptr, 0, &event, 1, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(kq);
      errno = err;
      return ExitWatchEvent::Failed;
    }
    if (n == 0) continue;
    ::close(kq);
    return event.filter == EVFILT_PROC ? ExitWatchEvent::WatchedEnded : ExitWatchEvent::Readable;
  }
}

}  // namespace velmorant::platform
