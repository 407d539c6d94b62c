// The installer window, opened when the executable starts without a mode
// flag. Toolkit-free: Qt is loaded only when the window opens, so the other
// modes never map it. Runs on the main thread.
#pragma once

#include <string_view>

namespace velmorant::gui {

// Whether a window can be shown: a display named in the environment (DISPLAY
// or WAYLAND_DISPLAY), or a Qt platform chosen explicitly (QT_QPA_PLATFORM).
// Always true on macOS. Reads the environment only.
bool displayAvailable();

// Shows the installer window and runs its event loop until the window closes;
// returns the process exit status. When no window can be shown (no display,
// one that cannot be reached, Qt missing) it writes why on standard error,
// prefixed with programName and naming the install without a window
// (-install ROOT), and the status is 1.
int runInstallerGUI(std::string_view programName);

}  // namespace velmorant::gui
