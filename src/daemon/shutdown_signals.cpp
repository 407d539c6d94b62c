#include "daemon/shutdown_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/thread_name.h"
#include "process/process.h"

namespace velmorant::daemon {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The write end of the self-pipe; the handler may only make async-signal-safe calls.
volatile sig_atomic_t gWakeFd = -1;
constexpr char kSignalByte = 's';
constexpr char kStopByte = 'q';

extern "C" void onShutdownSignal(int) {
  int saved = errno;
  int fd = gWakeFd;
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, &kSignalByte, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
  auto pipe = process::makePipe();
  if (!pipe) return;
  // Non-blocking: a flood of signals must never block the handler on a full pipe.
  for (int fd : {pipe->first.get(), pipe->second.get()}) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return;
  }
  int fds[2] = {pipe->first.release(), pipe->second.release()};
  gWakeFd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onShutdownSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);

  int readFd = fds[0];
  watcher_ = std::thread([this, readFd] {
    platform::nameCurrentThread("shutdown signals");
    for (;;) {
      pollfd p{readFd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      char buf[16];
      ssize_t n = ::read(readFd, buf, sizeof buf);
      bool stop = false, signalled = false;
      for (ssize_t i = 0; i < n; ++i) {
        stop = stop || buf[i] == kStopByte;
        signalled = signalled || buf[i] == kSignalByte;
      }
      if (signalled && onSignal_) onSignal_();
      if (stop) break;
    }
    ::close(readFd);
  });
}

ShutdownSignals::~ShutdownSignals() {
  // Back to the defaults first, so no handler writes into a closed pipe.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  int fd = gWakeFd;
  gWakeFd = -1;
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, &kStopByte, 1);
    (void)ignored;
  }
  if (watcher_.joinable()) watcher_.join();
  if (fd >= 0) ::close(fd);
}

}  // namespace velmorant::daemon
