#include <dlfcn.h>

#include "core/log.h"
#include "platform/desktop.h"
#include "tray/embedded.h"
#include "tray/host.h"

namespace velmorant::tray {

namespace {

using MakeQtHost = TrayHost* (*)(std::string* error);

}  // namespace

std::unique_ptr<TrayHost> makeTrayHost(Logger& log) {
  // Asked before anything of Qt is loaded: without a display Qt would end
  // the process, and without a tray it would cost memory for nothing.
  if (!platform::systemTrayPresent()) {
    log.print("daemon: tray: no system tray, running without an icon");
    return makeHeadlessTrayHost();
  }
  auto lib = platform::loadQtModule("velmorant_tray_qt.so", qtTrayHostModule());
  if (!lib) {
    log.printf("daemon: tray: Qt host not loaded, running without an icon: %v", lib.error());
    return makeHeadlessTrayHost();
  }
  auto make = reinterpret_cast<MakeQtHost>(::dlsym(*lib, "velmorant_tray_qt_make_host"));
  std::string why = "velmorant_tray_qt_make_host not found";
  if (make) {
    if (TrayHost* host = make(&why)) {
      log.print("daemon: tray: icon in the system tray");
      return std::unique_ptr<TrayHost>(host);
    }
  }
  log.printf("daemon: tray: %s, running without an icon", why);
  return makeHeadlessTrayHost();
}

}  // namespace velmorant::tray
