// How the executable reaches the installer window (src/gui/qt/): on Linux a
// shared module it carries as bytes and loads only when the window opens; on
// macOS code linked into the executable, which must start as one file from
// any folder. Chosen by the build (window_entry_select_*.cpp).
#pragma once

#include <string>

#include "gui/window.h"

namespace velmorant::gui {

// The window's entry point (velmorant_gui_qt_run in window.h), or null with
// the reason in *why. Loads the module on first use on Linux. Main thread.
RunInstallerWindow installerWindowEntry(std::string* why);

}  // namespace velmorant::gui
