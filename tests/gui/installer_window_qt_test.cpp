// The installer window's widgets on Qt's offscreen platform: no display
// needed. What a person sees and does is tested under Xvfb in
// tests/e2e/test_installer_window.py.
#include "gui/qt/installer_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gui/embedded.h"
#include "gui/installer_controller.h"
#include "testutil/env.h"

namespace velmorant::gui {
namespace {

using namespace std::chrono_literals;

class Window : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[] = "unit_gui";
    static char* argv[] = {arg0, nullptr};
    // Never destroyed: at exit Qt's own globals (the input devices) may go
    // first, and a QApplication destroyed after them crashes.
    static auto* app = new QApplication(argc, argv);
    (void)app;
  }

  // Runs the event loop until the predicate holds (10 s at most).
  static bool processUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
  }
};

QByteArray embeddedLogo() {
  std::string_view png = installerLogoPNG();
  return QByteArray(png.data(), qsizetype(png.size()));
}

// The window with its dialogs and quitting recorded instead of shown, its
// install logic running the given steps.
class RecordingWindow : public InstallerWindow {
 public:
  explicit RecordingWindow(InstallSteps steps, const QByteArray& logo = {})
      : InstallerWindow(
            "/home/u/.local/share/Velmorant", logo, [steps](InstallerView& view, PostToGui post) {
              return std::make_unique<InstallerController>(view, std::move(post), steps);
            }) {}
  void showError(const std::string& text) override { errors.push_back(text); }
  void closeAndQuit() override {
    closedAndQuit = true;
    close();
  }
  std::vector<std::string> errors;
  bool closedAndQuit = false;
};

TEST_F(Window, StartsWithItsRowsAndTexts) {
  RecordingWindow window(InstallSteps{}, embeddedLogo());
  EXPECT_EQ(window.windowTitle().toStdString(), "Установка Velmorant");
  EXPECT_EQ(window.minimumSize(), QSize(520, 420));
  EXPECT_EQ(window.maximumSize(), QSize(520, 420));
  EXPECT_EQ(window.directoryField()->text().toStdString(), "/home/u/.local/share/Velmorant");
  EXPECT_EQ(window.directoryField()->placeholderText().toStdString(), "Каталог установки");
  EXPECT_EQ(window.browseButton()->text().toStdString(), "Обзор…");
  EXPECT_EQ(window.installButton()->text().toStdString(), "Установить");
  EXPECT_EQ(window.progressBar()->value(), 0);
  EXPECT_EQ(window.statusLabel()->text().toStdString(), "Готово к установке.");
  EXPECT_TRUE(window.statusLabel()->wordWrap());
}

TEST_F(Window, TheLogoIsThePictureOrElseTheName) {
  QWidget parent;
  QByteArray logo = embeddedLogo();
  ASSERT_FALSE(logo.isEmpty()) << "the build carries embed/logo.png";
  QWidget* picture = makeLogo(logo, &parent);
  EXPECT_EQ(qobject_cast<QLabel*>(picture), nullptr);
  EXPECT_EQ(picture->sizeHint(), QSize(200, 120));

  for (const QByteArray& bytes : {QByteArray(), QByteArray("not a picture")}) {
    auto* label = qobject_cast<QLabel*>(makeLogo(bytes, &parent));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text().toStdString(), "Velmorant");
  }
}

TEST_F(Window, WorkerUpdatesReachTheWidgetsOnTheGuiThread) {
  std::atomic<bool> updatesOnGuiThread = true;
  InstallSteps steps{
      [&](const std::string&, const install::ProgressCallback& progress,
          const install::StatusCallback& status) {
        progress(0.5);
        status("Создание venv…");
        return Error::New("venv: exit status 1");
      },
      [](const std::string&) { return Error(); },
  };
  RecordingWindow window(steps);
  window.show();
  window.directoryField()->setText("/tmp/somewhere");
  window.post([&] { updatesOnGuiThread = QThread::currentThread() == qApp->thread(); });
  window.installButton()->click();
  EXPECT_FALSE(window.installButton()->isEnabled());
  EXPECT_FALSE(window.browseButton()->isEnabled());
  EXPECT_FALSE(window.directoryField()->isEnabled());

  ASSERT_TRUE(processUntil([&] { return !window.errors.empty(); }));
  EXPECT_EQ(window.errors, std::vector<std::string>{"venv: exit status 1"});
  EXPECT_TRUE(updatesOnGuiThread);
  // The last progress and status stay; the inputs are back for a retry.
  EXPECT_EQ(window.progressBar()->value(), 500);
  EXPECT_EQ(window.statusLabel()->text().toStdString(), "Создание venv…");
  EXPECT_TRUE(window.installButton()->isEnabled());
  EXPECT_TRUE(window.browseButton()->isEnabled());
  EXPECT_TRUE(window.directoryField()->isEnabled());
}

TEST_F(Window, ClosingIsRefusedWhileTheInstallRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  InstallSteps steps{
      [&](const std::string&, const install::ProgressCallback&, const install::StatusCallback&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return Error();
      },
      [](const std::string&) { return Error(); },
  };
  RecordingWindow window(steps);
  window.show();
  window.directoryField()->setText("/tmp/somewhere");
  window.installButton()->click();
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(processUntil([&] { return window.closedAndQuit; }));
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.statusLabel()->text().toStdString(), "Запуск демона…");
}

}  // namespace
}  // namespace velmorant::gui
