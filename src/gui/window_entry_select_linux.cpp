#include "gui/embedded.h"
#include "gui/window_entry.h"
#include "platform/desktop.h"

namespace velmorant::gui {

RunInstallerWindow installerWindowEntry(std::string* why) {
  auto entry = platform::loadSymbolFromMemory("velmorant_gui_qt.so", qtInstallerWindowModule(),
                                              kRunInstallerWindowSymbol);
  if (!entry) {
    *why = entry.error().text();
    return nullptr;
  }
  return reinterpret_cast<RunInstallerWindow>(*entry);
}

}  // namespace velmorant::gui
