// What passes between the executable and the installer window's Qt module
// (src/gui/qt/, loaded only when the window opens). The module calls nothing
// in the executable by name: everything arrives as values, std::function and
// the abstract classes below. Standard library only, so both sides build
// against it. Threads: see each class.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmorant::gui {

inline constexpr const char* kApplicationId = "online.velmorant.setup";
inline constexpr const char* kWindowTitle = "Установка Velmorant";
inline constexpr const char* kInitialStatus = "Готово к установке.";
inline constexpr const char* kEmptyRootError = "укажите каталог установки";
inline constexpr const char* kLaunchingStatus = "Запуск демона…";

// The window as the install logic sees it. Called on the GUI thread only.
class InstallerView {
 public:
  virtual ~InstallerView() = default;
  virtual void setProgress(double fraction) = 0;
  virtual void setStatus(const std::string& text) = 0;
  // The install button, the browse button and the directory field together.
  virtual void setInputsEnabled(bool enabled) = 0;
  // Modal over the window; returns once the user dismissed it.
  virtual void showError(const std::string& text) = 0;
  virtual void closeAndQuit() = 0;
};

// Runs a function on the GUI thread, later. Callable from any thread.
using PostToGui = std::function<void(std::function<void()>)>;

// The install logic as the window sees it. Used on the GUI thread only.
class InstallerActions {
 public:
  virtual ~InstallerActions() = default;
  // The install button was pressed with this field text.
  virtual void installPressed(std::string_view fieldText) = 0;
  // From the press that started an install until its outcome reached the view.
  virtual bool installing() const = 0;
  // Waits until the install worker (if any) has returned.
  virtual void waitForWorker() = 0;
};

struct WindowSetup {
  // Prefix of the message when no window can be shown.
  std::string programName;
  // The directory field's first text.
  std::string initialDirectory;
  // PNG bytes of the logo; empty or unreadable shows the name instead.
  std::string_view logoPNG;
  // The install logic for a window, which is its view and posts to its GUI thread.
  std::function<std::unique_ptr<InstallerActions>(InstallerView&, PostToGui)> makeActions;
};

// The window's entry point, velmorant_gui_qt_run below: shows the
// window and runs the event loop on the calling (main) thread until it
// closes; returns the process exit status. When no window can be shown it
// writes why on standard error, with the install without a window, and ends
// the process with status 1 (Qt gives no way back from a display it cannot
// reach).
using RunInstallerWindow = int (*)(const WindowSetup& setup);
inline constexpr const char* kRunInstallerWindowSymbol = "velmorant_gui_qt_run";

// Writes "PROGRAM: REASON; установка без окна: PROGRAM -install ROOT" and a
// line break on standard error (unbuffered: nothing is lost when the process
// ends right after).
inline void reportNoWindow(std::string_view programName, std::string_view reason) {
  std::string program(programName);
  std::string text = program + ": " + std::string(reason) + "; установка без окна: " + program +
                     " -install ROOT\n";
  std::fputs(text.c_str(), stderr);
}

}  // namespace velmorant::gui

extern "C" int velmorant_gui_qt_run(const velmorant::gui::WindowSetup& setup);
