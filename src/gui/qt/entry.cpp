// The Qt module's entry point: the application object, Qt's own texts in
// Russian, the installer window and its event loop.
#include <unistd.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <clocale>
#include <string>

#include "gui/qt/installer_window.h"
#include "gui/window.h"

namespace velmorant::gui {

namespace {

// While the application object is being built: a display that is named but
// cannot be reached makes Qt stop the process (qFatal, then abort). The
// handler turns that into the clear message and status 1.
std::string g_programName;
std::string g_firstWarning;  // the cause; later ones tell what failed because of it

void startupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type != QtFatalMsg) {
    if (g_firstWarning.empty()) g_firstWarning = message.toStdString();
    return;
  }
  std::string reason = "окно установки не открылось";
  if (!g_firstWarning.empty()) reason += " (" + g_firstWarning + ")";
  reportNoWindow(g_programName, reason);
  ::_exit(1);
}

int runInstallerWindow(const WindowSetup& setup) {
  static int argc = 1;
  static char arg0[] = "velmorant-setup";
  static char* argv[] = {arg0, nullptr};
  g_programName = setup.programName;
  QtMessageHandler previous = qInstallMessageHandler(startupMessageHandler);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous);
  // QApplication takes the system locale for the whole process; numbers the
  // install writes must keep the C notation. No other thread runs yet.
  std::setlocale(LC_NUMERIC, "C");  // NOLINT(concurrency-mt-unsafe)
  QGuiApplication::setDesktopFileName(kApplicationId);
  // The window speaks Russian; so do Qt's own dialogs and buttons when its
  // translations are installed, whatever the system's language.
  QTranslator qtTexts;
  if (qtTexts.load("qtbase_ru", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(&qtTexts);
  }

  InstallerWindow window(
      setup.initialDirectory,
      QByteArray(setup.logoPNG.data(), static_cast<qsizetype>(setup.logoPNG.size())),
      setup.makeActions);
  window.show();
  QApplication::exec();
  window.waitForWorker();
  return 0;
}

}  // namespace

}  // namespace velmorant::gui

extern "C" __attribute__((visibility("default"))) int velmorant_gui_qt_run(
    const velmorant::gui::WindowSetup& setup) {
  return velmorant::gui::runInstallerWindow(setup);
}
