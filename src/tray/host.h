// The tray (menu-bar icon) host that owns the daemon's main thread, and the
// operations the menu model asks of it. Two hosts: the Qt host (an icon with
// a menu, loaded only when a system tray is present) and the headless host
// (no icon; the daemon runs until asked to stop).
//
// Threading: run() on the main thread; every other member is safe from any
// thread, also before run() has started. The Qt host carries each change out
// on its GUI thread, in the order it was asked for; click and primary-click
// callbacks run there too and must return at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Kept free of the other modules' headers: the Qt host module is built
// against this header alone.
namespace velmorant {
class Logger;
}

namespace velmorant::tray {

// Names one menu item of a host; given out by the add* members.
using ItemId = int;
inline constexpr ItemId kNoItem = -1;

class TrayHost {
 public:
  virtual ~TrayHost() = default;

  // Runs the tray on the calling (main) thread: onReady once, in a thread of
  // its own, when the icon is up (never, for a host without a menu); then the
  // loop until it quits. onExit runs when it quits ("Выход" or
  // requestQuit()), before run() returns; run() returns after onReady ended.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  // Ends the loop; a second request does nothing.
  virtual void requestQuit() = 0;

  // The icon: image bytes (an ICO with several sizes), a title (shown beside
  // the icon where the system has a place for it) and its tooltip.
  virtual void setIcon(std::string_view imageBytes) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setTooltip(const std::string& tooltip) = 0;
  // What a primary click on the icon does; the menu then opens on a
  // secondary click.
  virtual void onPrimaryClick(std::function<void()> handler) = 0;

  // Menu items, appended in the order added.
  virtual ItemId addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual ItemId addCheckbox(const std::string& title, const std::string& tooltip,
                             bool checked) = 0;
  // An item of the submenu that `parent` opens (made with its first sub-item).
  virtual ItemId addSubItem(ItemId parent, const std::string& title,
                            const std::string& tooltip) = 0;
  virtual void addSeparator() = 0;

  virtual void setItemTitle(ItemId item, const std::string& title) = 0;
  virtual void setItemTooltip(ItemId item, const std::string& tooltip) = 0;
  virtual void setItemEnabled(ItemId item, bool enabled) = 0;
  // A checkbox's mark shows only what was set here: a click does not flip it.
  virtual void setItemChecked(ItemId item, bool checked) = 0;
  // Called for every click on the item.
  virtual void onItemClick(ItemId item, std::function<void()> handler) = 0;
};

// No icon and no menu: run() waits until asked to quit. For machines without
// a desktop or a system tray.
std::unique_ptr<TrayHost> makeHeadlessTrayHost();

// The Qt host when a system tray is present (asked before Qt is loaded) and
// its module loads; otherwise the headless host. Logs which, and why. Main
// thread: the Qt host's application object belongs to it.
std::unique_ptr<TrayHost> makeTrayHost(Logger& log);

// The Qt host's entry point (src/tray/qt/): a host when Qt can start and
// finds a system tray, else null with the reason in *error. Main thread.
using MakeQtTrayHost = TrayHost* (*)(std::string* error);
inline constexpr const char* kMakeQtTrayHostSymbol = "velmorant_tray_qt_make_host";

}  // namespace velmorant::tray

extern "C" velmorant::tray::TrayHost* velmorant_tray_qt_make_host(std::string* error);
