// The menu's autostart checkbox: its check mark mirrors the preference in
// the install record, its tooltip says whether the login item is in place,
// and a click flips the preference and registers or removes the login item.
// Both block on file I/O (and the login item's commands); any thread.
#pragma once

#include <string>

#include "core/log.h"
#include "platform/platform.h"
#include "tray/item.h"

namespace velmorant::tray {

// Sets the item's title, check mark and tooltip from the stored preference
// and the login item; nothing without an item.
void refreshTrayAutostartMenu(const std::string& root, const TrayItem& item,
                              const platform::LoginItem& loginItem = platform::loginItem());

// The click: stores the opposite preference, then removes the login item or
// registers the root's daemon executable with "-daemon" and the absolute
// root, logging the outcome; the item is disabled meanwhile and refreshed
// at the end. Either way the running daemon goes on, alone: off takes effect
// at the next login, on starts no second daemon now.
void toggleTrayAutostart(const std::string& root, const TrayItem& item, Logger& log,
                         const platform::LoginItem& loginItem = platform::loginItem());

}  // namespace velmorant::tray
