// Files the tray carries in the executable (generated at build time by
// cmake/embed.py). Constant; any thread.
#pragma once

#include <string_view>

namespace velmorant::tray {

// embed/tray.ico: the icon, six PNG images from 16 to 256 pixels in one ICO.
std::string_view trayIconICO();
// embed/logo.png: the icon when the ICO holds no image the host can read.
std::string_view trayLogoPNG();
// The icon's image bytes: `ico` when it holds a PNG image, otherwise `logo`.
std::string_view trayIconImage(std::string_view ico, std::string_view logo);
// Linux: the Qt host as a shared module (src/tray/qt/), loaded by
// qtTrayHostEntry. The macOS build links the host in instead.
std::string_view qtTrayHostModule();

}  // namespace velmorant::tray
