// Driver of bench/daemon-idle: the smallest Qt tray icon (an icon, a tooltip
// and a context menu, nothing else), measured beside the daemon's own Qt
// tray as the floor that linking Qt Widgets sets for any tray on this
// system. Prints "shown" once its event loop runs; ends on SIGTERM.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::darkGreen);
  QSystemTrayIcon icon{QIcon(pixmap)};
  QMenu menu;
  menu.addAction("Open");
  menu.addAction("Update now");
  menu.addSeparator();
  menu.addAction("Quit", &app, &QApplication::quit);
  icon.setContextMenu(&menu);
  icon.setToolTip("bench");
  icon.show();
  QTimer::singleShot(0, [] {
    std::puts(QSystemTrayIcon::isSystemTrayAvailable() ? "shown" : "no system tray");
    std::fflush(stdout);
  });
  return QApplication::exec();
}
