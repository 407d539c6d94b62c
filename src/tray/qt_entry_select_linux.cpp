#include "platform/desktop.h"
#include "tray/embedded.h"
#include "tray/qt_entry.h"

namespace velmorant::tray {

MakeQtTrayHost qtTrayHostEntry(std::string* why) {
  auto entry = platform::loadSymbolFromMemory("velmorant_tray_qt.so", qtTrayHostModule(),
                                              kMakeQtTrayHostSymbol);
  if (!entry) {
    *why = entry.error().text();
    return nullptr;
  }
  return reinterpret_cast<MakeQtTrayHost>(*entry);
}

}  // namespace velmorant::tray
