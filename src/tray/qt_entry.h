// How the executable reaches the Qt host (src/tray/qt/): on Linux a shared
// module it carries as bytes and loads only when a tray is present; on
// macOS code linked into the executable, which must start as one file from
// any folder. Chosen by the build (qt_entry_select_*.cpp).
#pragma once

#include <string>

#include "tray/host.h"

namespace velmorant::tray {

// The Qt host's entry point (velmorant_tray_qt_make_host in host.h), or null
// with the reason in *why. Loads the module on first use on Linux. Main thread.
MakeQtTrayHost qtTrayHostEntry(std::string* why);

}  // namespace velmorant::tray
