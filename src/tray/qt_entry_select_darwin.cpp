#include "tray/qt_entry.h"

namespace velmorant::tray {

MakeQtTrayHost qtTrayHostEntry(std::string* /*why*/) { return &velmorant_tray_qt_make_host; }

}  // namespace velmorant::tray
