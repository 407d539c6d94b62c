#include "gui/gui.h"

#include <cstdlib>
#include <string>

#include "gui/embedded.h"
#include "gui/installer_controller.h"
#include "gui/window.h"
#include "gui/window_entry.h"
#include "layout/paths.h"

namespace velmorant::gui {

namespace {

#ifndef __APPLE__
bool envSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}
#endif

int refuse(std::string_view programName, std::string_view reason) {
  reportNoWindow(programName, reason);
  return 1;
}

}  // namespace

bool displayAvailable() {
#ifdef __APPLE__
  return true;
#else
  return envSet("DISPLAY") || envSet("WAYLAND_DISPLAY") || envSet("QT_QPA_PLATFORM");
#endif
}

int runInstallerGUI(std::string_view programName) {
  // Asked before anything of Qt is loaded: without a display Qt would end
  // the process with an abort.
  if (!displayAvailable()) {
    return refuse(programName,
                  "нет дисплея для окна установки (не заданы DISPLAY и WAYLAND_DISPLAY)");
  }
  std::string why;
  RunInstallerWindow run = installerWindowEntry(&why);
  if (!run) return refuse(programName, "окно установки не открылось (" + why + ")");
  WindowSetup setup;
  setup.programName = std::string(programName);
  setup.initialDirectory = layout::defaultInstallPath();
  setup.logoPNG = installerLogoPNG();
  setup.makeActions = [](InstallerView& view, PostToGui post) -> std::unique_ptr<InstallerActions> {
    return std::make_unique<InstallerController>(view, std::move(post), realInstallSteps());
  };
  return run(setup);
}

}  // namespace velmorant::gui
