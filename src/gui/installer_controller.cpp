#include "gui/installer_controller.h"

#include "core/text.h"

namespace velmorant::gui {

InstallSteps realInstallSteps() {
  return {
      [](const std::string& root, const install::ProgressCallback& progress,
         const install::StatusCallback& status) {
        return install::runInstallDarwin(root, progress, status);
      },
      [](const std::string& root) { return install::launchDaemonAfterInstall(root, true); },
  };
}

InstallerController::InstallerController(InstallerView& view, PostToGui post, InstallSteps steps)
    : view_(view), post_(std::move(post)), steps_(std::move(steps)) {}

InstallerController::~InstallerController() { waitForWorker(); }

void InstallerController::waitForWorker() {
  if (worker_.joinable()) worker_.join();
}

void InstallerController::installPressed(std::string_view fieldText) {
  if (installing_) return;
  std::string root = trimmed(fieldText);
  if (root.empty()) {
    view_.showError(kEmptyRootError);
    return;
  }
  view_.setInputsEnabled(false);
  installing_ = true;
  // The previous worker has ended: its outcome reached the view.
  waitForWorker();
  worker_ = std::thread([this, root] { work(root); });
}

// Worker thread: the view is only reached through post_.
void InstallerController::work(const std::string& root) {
  auto progress = [this](double fraction) {
    post_([this, fraction] { view_.setProgress(fraction); });
  };
  auto status = [this](std::string_view line) {
    post_([this, text = std::string(line)] { view_.setStatus(text); });
  };
  if (Error e = steps_.install(root, progress, status)) return finishWithError(e);
  status(kLaunchingStatus);
  if (Error e = steps_.launchDaemon(root)) return finishWithError(e);
  post_([this] {
    installing_ = false;
    view_.closeAndQuit();
  });
}

void InstallerController::finishWithError(const Error& error) {
  post_([this, text = error.text()] {
    installing_ = false;
    view_.setInputsEnabled(true);
    view_.showError(text);
  });
}

}  // namespace velmorant::gui
