// What the desktop session offers, asked without loading a window toolkit,
// and loading a shared library that the executable carries as bytes (how
// the Qt parts are kept out of processes that do not show anything: merely
// linking Qt adds about 11 MiB to a process's resident memory).
#pragma once

#include <string_view>

#include "core/error.h"

namespace velmorant::platform {

// Whether a tray icon would show. macOS: the menu bar of a GUI login
// session (CGSessionCopyCurrentDictionary answers). Linux: an X
// display named by DISPLAY answers and the system tray selection of its
// screen (_NET_SYSTEM_TRAY_S<n>) has an owner; libxcb is opened only for
// the question and closed again. Blocks while connecting; any thread.
bool systemTrayPresent();

// Loads a shared library from its bytes, with its dependencies resolved the
// usual way, and answers its dlopen handle; the library stays loaded for the
// life of the process. `name` is for messages only. Any thread.
Result<void*> loadLibraryFromMemory(std::string_view name, std::string_view bytes);

// Loads one of the executable's Qt modules and answers its dlopen handle.
// Linux: from the bytes the executable carries (loadLibraryFromMemory).
// macOS: the file `fileName` in the app bundle's Contents/PlugIns, by path: a
// module written to a file at run time fails library validation under the
// hardened runtime that notarisation requires. Any thread.
Result<void*> loadQtModule(std::string_view fileName, std::string_view bytes);

namespace darwin {
// The bundle's Contents/PlugIns/fileName for an executable in its
// Contents/MacOS; the folder beside the executable's otherwise.
std::string bundledModulePath(std::string_view executable, std::string_view fileName);
}  // namespace darwin

}  // namespace velmorant::platform
