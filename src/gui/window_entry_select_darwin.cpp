#include "gui/window_entry.h"

namespace velmorant::gui {

RunInstallerWindow installerWindowEntry(std::string* /*why*/) { return &velmorant_gui_qt_run; }

}  // namespace velmorant::gui
