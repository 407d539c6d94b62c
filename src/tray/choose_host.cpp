#include "core/log.h"
#include "platform/desktop.h"
#include "tray/host.h"
#include "tray/qt_entry.h"

namespace velmorant::tray {

std::unique_ptr<TrayHost> makeTrayHost(Logger& log) {
  // Asked before anything of Qt is loaded: without a display Qt would end
  // the process, and without a tray it would cost memory for nothing.
  if (!platform::systemTrayPresent()) {
    log.print("daemon: tray: no system tray, running without an icon");
    return makeHeadlessTrayHost();
  }
  std::string why;
  MakeQtTrayHost make = qtTrayHostEntry(&why);
  if (!make) {
    log.printf("daemon: tray: Qt host not loaded, running without an icon: %s", why);
    return makeHeadlessTrayHost();
  }
  if (TrayHost* host = make(&why)) {
    log.print("daemon: tray: icon in the system tray");
    return std::unique_ptr<TrayHost>(host);
  }
  log.printf("daemon: tray: %s, running without an icon", why);
  return makeHeadlessTrayHost();
}

}  // namespace velmorant::tray
