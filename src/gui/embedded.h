// Files the installer window carries in the executable (generated at build
// time by cmake/embed.py). Constant; any thread.
#pragma once

#include <string_view>

namespace velmorant::gui {

// embed/logo.png: the logo at the top of the window.
std::string_view installerLogoPNG();
// Linux: the window as a shared module (src/gui/qt/), loaded by
// installerWindowEntry. The macOS build links the window in instead.
std::string_view qtInstallerWindowModule();

}  // namespace velmorant::gui
