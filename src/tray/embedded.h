// Files the tray carries in the executable (generated at build time by
// cmake/embed.py). Constant; any thread.
#pragma once

#include <string_view>

namespace velmorant::tray {

// embed/tray.ico: the icon, six PNG images from 16 to 256 pixels in one ICO.
std::string_view trayIconICO();
// The Qt host as a shared module (src/tray/qt/), loaded by makeTrayHost.
std::string_view qtTrayHostModule();

}  // namespace velmorant::tray
