// SIGTERM, SIGINT and SIGHUP start the daemon's orderly shutdown, the same
// path as the tray's "Выход": logout, `launchctl unload` and Ctrl-C then stop
// the web application too instead of leaving it holding its port.
#pragma once

#include <functional>
#include <thread>

namespace velmorant::daemon {

// While it lives, each of the three signals makes a watcher thread call
// onSignal (which must be safe to call more than once). Create and destroy it
// on the main thread; at most one at a time.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(std::function<void()> onSignal);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

 private:
  std::function<void()> onSignal_;
  std::thread watcher_;
};

}  // namespace velmorant::daemon
