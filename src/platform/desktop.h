// What the desktop session offers, asked without loading a window toolkit,
// and on Linux loading a shared library that the executable carries as
// bytes (how the Qt parts are kept out of processes that do not show
// anything: merely linking Qt adds about 11 MiB to a process's resident
// memory).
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

// Linux: loads a shared library from its bytes (a memfd), with its
// dependencies resolved the usual way, and answers its dlopen handle; the
// library stays loaded for the life of the process. `name` is for messages
// only. How the executable's Qt modules are loaded there; a macOS build links
// its Qt code in and has no such function. Any thread.
Result<void*> loadLibraryFromMemory(std::string_view name, std::string_view bytes);

// Linux: the address of `symbol` in the library loaded from `bytes` as by
// loadLibraryFromMemory. Any thread.
Result<void*> loadSymbolFromMemory(std::string_view name, std::string_view bytes,
                                   const char* symbol);

}  // namespace velmorant::platform
