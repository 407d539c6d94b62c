// The tray (menu-bar icon) host that owns the daemon's main thread.
#pragma once

#include <functional>
#include <memory>

namespace velmorant::tray {

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Runs the tray on the calling (main) thread: onReady once it is up, then
  // its loop until it quits; onExit runs when it quits ("Выход" or
  // requestQuit()), before run() returns.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Quits the tray as "Выход" does. Any thread, also before run() started.
  virtual void requestQuit() = 0;
};

// No icon: the daemon runs until asked to quit. For machines without a tray.
std::unique_ptr<TrayHost> makeHeadlessTrayHost();

}  // namespace velmorant::tray
