// The installer window on Qt Widgets: logo, directory field with its folder
// chooser, progress bar, status line and the install button. Part of the Qt
// module. GUI thread only, except post(), which any thread may call.
#pragma once

#include <QByteArray>
#include <QWidget>
#include <functional>
#include <memory>

#include "gui/window.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace velmorant::gui {

inline constexpr int kWindowWidth = 520;
inline constexpr int kWindowHeight = 420;

// The logo drawn from PNG bytes, scaled to fit its area with its proportions
// kept; the text "Velmorant" when the bytes are empty or not an image.
QWidget* makeLogo(const QByteArray& png, QWidget* parent);

class InstallerWindow : public QWidget, public InstallerView {
 public:
  InstallerWindow(const std::string& initialDirectory, const QByteArray& logoPNG,
                  const std::function<std::unique_ptr<InstallerActions>(InstallerView&, PostToGui)>&
                      makeActions);
  ~InstallerWindow() override;

  // Runs fn on the GUI thread, later; any thread.
  void post(std::function<void()> fn);
  // Waits for the install worker; call once the event loop has ended.
  void waitForWorker() { actions_->waitForWorker(); }

  // InstallerView
  void setProgress(double fraction) override;
  void setStatus(const std::string& text) override;
  void setInputsEnabled(bool enabled) override;
  void showError(const std::string& text) override;
  void closeAndQuit() override;

  QLineEdit* directoryField() const { return field_; }
  QPushButton* browseButton() const { return browse_; }
  QPushButton* installButton() const { return install_; }
  QProgressBar* progressBar() const { return progress_; }
  QLabel* statusLabel() const { return status_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void browse();

  QLineEdit* field_;
  QPushButton* browse_;
  QPushButton* install_;
  QProgressBar* progress_;
  QLabel* status_;
  std::unique_ptr<InstallerActions> actions_;
};

}  // namespace velmorant::gui
