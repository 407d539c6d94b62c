// The installer window's logic apart from drawing it: the install button's
// check, the install and the daemon launch on a worker thread, and every
// change the worker asks of the window carried back to the GUI thread.
// Toolkit-free, tested without a display. Used on the GUI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "gui/window.h"
#include "install/procedure.h"

namespace velmorant::gui {

// The two steps the window runs; the real ones by default, others in tests.
struct InstallSteps {
  std::function<Error(const std::string& root, const install::ProgressCallback&,
                      const install::StatusCallback&)>
      install;
  std::function<Error(const std::string& root)> launchDaemon;
};
// The install procedure and the daemon launch with the dashboard opened.
InstallSteps realInstallSteps();

class InstallerController final : public InstallerActions {
 public:
  InstallerController(InstallerView& view, PostToGui post, InstallSteps steps);
  // Waits for a running worker.
  ~InstallerController() override;
  InstallerController(const InstallerController&) = delete;
  InstallerController& operator=(const InstallerController&) = delete;

  void installPressed(std::string_view fieldText) override;
  bool installing() const override { return installing_; }
  // Work the worker posted may still be queued for the GUI thread.
  void waitForWorker() override;

 private:
  void work(const std::string& root);
  void finishWithError(const Error& error);

  InstallerView& view_;
  PostToGui post_;
  InstallSteps steps_;
  bool installing_ = false;  // GUI thread only
  std::thread worker_;
};

}  // namespace velmorant::gui
