#include "tray/autostart_item.h"

#include "core/files.h"
#include "core/format.h"
#include "install/autostart.h"
#include "layout/paths.h"
#include "platform/platform.h"
#include "tray/texts.h"

namespace velmorant::tray {

void refreshTrayAutostartMenu(const std::string& root, const TrayItem& item,
                              const platform::LoginItem& loginItemKind) {
  if (!item) return;
  item.setTitle(kAutostartTitle);
  install::AutostartPreference pref = install::readAutostartPreference(root);
  if (pref.error) {
    item.uncheck();
    item.setTooltip("Не удалось прочитать настройку автозапуска: " + pref.error.text());
    return;
  }
  install::AutostartRegistration reg = install::readAutostartRegistration(root, loginItemKind);
  const std::string_view loginItem = loginItemKind.displayName;
  std::string tooltip;
  if (pref.enabled) {
    item.check();
    if (reg.error) {
      tooltip = velmorant::format("Автозапуск включен, но %s недоступен: %s", loginItem,
                                  reg.error.text());
    } else if (reg.registered) {
      tooltip =
          velmorant::format("Автозапуск включен: %s настроен для текущей установки", loginItem);
    } else {
      tooltip = velmorant::format("Автозапуск включен, но %s отсутствует", loginItem);
    }
  } else {
    item.uncheck();
    if (reg.error) {
      tooltip = velmorant::format("Автозапуск выключен, но %s недоступен: %s", loginItem,
                                  reg.error.text());
    } else {
      tooltip =
          velmorant::format("Автозапуск выключен: daemon не будет восстанавливать %s", loginItem);
    }
  }
  item.setTooltip(tooltip);
}

void toggleTrayAutostart(const std::string& rootArg, const TrayItem& item, Logger& log,
                         const platform::LoginItem& loginItem) {
  // The login item starts the daemon from wherever the session starts it:
  // only an absolute root names this installation there.
  const std::string root = absolutePath(rootArg);
  install::AutostartPreference pref = install::readAutostartPreference(root);
  if (pref.error) {
    log.printf("daemon: read autostart preference failed: %v", pref.error);
    refreshTrayAutostartMenu(root, item, loginItem);
    return;
  }
  item.disable();
  if (Error e = install::setAutostartPreference(root, !pref.enabled)) {
    log.printf("daemon: write autostart preference failed: %v", e);
  } else if (pref.enabled) {
    if (Error unregistered = install::unregisterLoginItem(loginItem)) {
      log.printf("daemon: disable autostart failed: %v", unregistered);
    } else {
      log.print("daemon: autostart disabled");
    }
  } else {
    if (Error registered = install::registerLoginItem(loginItem, layout::daemonExePath(root),
                                                      install::autostartDaemonArgs(root))) {
      log.printf("daemon: enable autostart failed: %v", registered);
    } else {
      log.print("daemon: autostart enabled");
    }
  }
  refreshTrayAutostartMenu(root, item, loginItem);
  item.enable();
}

}  // namespace velmorant::tray
