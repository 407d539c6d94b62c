#include "process/group_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/exit_watch.h"
#include "platform/processes.h"

namespace velmorant::process {

namespace {

// What the watcher needs, prepared before fork: after fork in a
// multi-threaded process only async-signal-safe calls are allowed.
struct WatchPlan {
  pid_t watched;
  int handle;
  int releaseFd;
  pid_t group;
  long graceMillis;
  int maxFd;
};

void pauseMillis(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Closes every descriptor but the two the watcher waits on: it must not
// hold this process's log, lock, sockets or pipes open after it dies.
void closeAllBut(int keepA, int keepB, int maxFd) {
  for (int fd = 0; fd < maxFd; ++fd) {
    if (fd != keepA && fd != keepB) ::close(fd);
  }
}

[[noreturn]] void watch(const WatchPlan& p) {
  closeAllBut(p.handle, p.releaseFd, p.maxFd);
  (void)::setpgid(0, 0);
  auto event = platform::awaitExitOrReadable(p.watched, p.handle, p.releaseFd);
  if (event == platform::ExitWatchEvent::Readable) {
    // A byte is the release; end of file without one is the watched
    // process's death closing its end.
    char byte;
    ssize_t n;
    do {
      n = ::read(p.releaseFd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) ::_exit(0);
  } else if (event == platform::ExitWatchEvent::Failed) {
    ::_exit(1);
  }
  if (::kill(-p.group, SIGTERM) != 0) ::_exit(0);
  constexpr long kStepMillis = 20;
  for (long waited = 0; waited < p.graceMillis; waited += kStepMillis) {
    pauseMillis(kStepMillis);
    if (::kill(-p.group, 0) != 0 && errno == ESRCH) ::_exit(0);
  }
  ::kill(-p.group, SIGKILL);
  ::_exit(0);
}

}  // namespace

GroupWatcher::GroupWatcher(GroupWatcher&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)), release_(std::move(o.release_)) {}

GroupWatcher& GroupWatcher::operator=(GroupWatcher&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, 0);
    release_ = std::move(o.release_);
  }
  return *this;
}

GroupWatcher::~GroupWatcher() { release(); }

Result<GroupWatcher> GroupWatcher::start(pid_t group, Duration grace) {
  if (group <= 1) return Error::New("watch process group: invalid group");
  auto handle = platform::prepareExitWatch();
  if (!handle) return Error::Wrap("watch process group", handle.error());
  // A socket pair rather than a pipe: the release is sent without SIGPIPE,
  // so a watcher that was killed meanwhile costs the daemon nothing.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
    return Error::Wrap("watch process group: socketpair", Error::Errno(errno));
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  for (int fd : ends) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);

  struct rlimit lim {};
  int maxFd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < static_cast<rlim_t>(maxFd)) {
    maxFd = static_cast<int>(lim.rlim_cur);
  }
  const WatchPlan plan{::getpid(),
                       handle->get(),
                       readEnd.get(),
                       group,
                       static_cast<long>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(grace).count()),
                       maxFd};

  // Blocked before fork and never unblocked in the watcher: no handler of
  // this process runs there, and only SIGKILL ends it.
  sigset_t all, previous;
  sigfillset(&all);  // a macro on macOS
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) watch(plan);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Error::Wrap("watch process group: fork", Error::Errno(forkErr));

  GroupWatcher w;
  w.pid_ = pid;
  w.release_ = std::move(writeEnd);
  return w;
}

void GroupWatcher::release() {
  if (pid_ == 0) return;
  const char byte = 0;
  while (platform::sendWithoutSigpipe(release_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  release_ = UniqueFd();
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
}

}  // namespace velmorant::process
