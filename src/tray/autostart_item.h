// The menu's autostart checkbox: its check mark mirrors the preference in
// the install record, its tooltip says whether the login item is in place,
// and a click flips the preference and registers or removes the login item.
// Both block on file I/O (and the login item's commands); any thread.
#pragma once

#include <string>

#include "core/log.h"
#include "tray/item.h"

namespace velmorant::tray {

// Sets the item's title, check mark and tooltip from the stored preference
// and the login item; nothing without an item.
void refreshTrayAutostartMenu(const std::string& root, const TrayItem& item);

// The click: stores the opposite preference, then removes the login item or
// registers the root's daemon executable with "-daemon" and the absolute
// root, logging the outcome; the item is disabled meanwhile and refreshed
// at the end.
void toggleTrayAutostart(const std::string& root, const TrayItem& item, Logger& log);

}  // namespace velmorant::tray
