// The installer window's behaviour without a display: a recording view and
// a stand-in GUI thread (the test's own), fed by the controller's posts.
#include "gui/installer_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "layout/paths.h"
#include "process/singleton.h"
#include "testutil/tempdir.h"

namespace velmorant::gui {
namespace {

using namespace std::chrono_literals;

// The test thread plays the GUI thread: posted work waits in a queue until
// the test runs it; every view call records itself and where it ran.
class RecordingView : public InstallerView {
 public:
  void setProgress(double fraction) override { record("progress " + std::to_string(fraction)); }
  void setStatus(const std::string& text) override { record("status " + text); }
  void setInputsEnabled(bool enabled) override {
    record(enabled ? "inputs enabled" : "inputs disabled");
  }
  void showError(const std::string& text) override { record("error " + text); }
  void closeAndQuit() override { record("close and quit"); }

  PostToGui post() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }

  // Runs posted work on this thread until `last` has been recorded.
  void runUntil(const std::string& last) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (calls.empty() || calls.back() != last) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
        FAIL() << "never recorded: " << last;
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
    }
  }

  std::vector<std::string> calls;
  bool allOnGuiThread = true;

 private:
  void record(std::string call) {
    if (std::this_thread::get_id() != gui_) allOnGuiThread = false;
    calls.push_back(std::move(call));
  }
  std::thread::id gui_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Install and launch steps that record their calls and answer as told.
struct ScriptedSteps {
  std::vector<std::string> installRoots;
  std::vector<std::string> launchRoots;
  Error installError;
  Error launchError;

  InstallSteps steps() {
    return {
        [this](const std::string& root, const install::ProgressCallback& progress,
               const install::StatusCallback& status) {
          installRoots.push_back(root);
          status("Проверка Python…");
          progress(0.08);
          // The command output reader reports from a thread of its own.
          std::thread([&] { status("Collecting nothing"); }).join();
          return installError;
        },
        [this](const std::string& root) {
          launchRoots.push_back(root);
          return launchError;
        },
    };
  }
};

const std::string kInstallProgress = "progress " + std::to_string(0.08);

TEST(InstallerController, ABlankFieldIsRefusedBeforeAnythingHappens) {
  for (std::string text : {"", "   ", "\t\n", "\u00a0 \u2003"}) {
    RecordingView view;
    ScriptedSteps steps;
    InstallerController controller(view, view.post(), steps.steps());
    controller.installPressed(text);
    EXPECT_EQ(view.calls, std::vector<std::string>{"error укажите каталог установки"});
    EXPECT_FALSE(controller.installing());
    EXPECT_TRUE(steps.installRoots.empty());
  }
}

TEST(InstallerController, ASuccessfulInstallLaunchesTheDaemonAndCloses) {
  RecordingView view;
  ScriptedSteps steps;
  InstallerController controller(view, view.post(), steps.steps());
  controller.installPressed("  /opt/Velmorant root \t");
  EXPECT_TRUE(controller.installing());
  view.runUntil("close and quit");

  EXPECT_EQ(view.calls, (std::vector<std::string>{
                            "inputs disabled",
                            "status Проверка Python…",
                            kInstallProgress,
                            "status Collecting nothing",
                            "status Запуск демона…",
                            "close and quit",
                        }));
  EXPECT_TRUE(view.allOnGuiThread);
  EXPECT_EQ(steps.installRoots, std::vector<std::string>{"/opt/Velmorant root"});
  EXPECT_EQ(steps.launchRoots, std::vector<std::string>{"/opt/Velmorant root"});
  EXPECT_FALSE(controller.installing());
}

TEST(InstallerController, FailuresEnableTheInputsShowTheErrorAndAllowARetry) {
  struct Case {
    const char* name;
    Error installError;
    Error launchError;
    std::vector<std::string> afterDisable;
  };
  const Case cases[] = {
      {"install",
       Error::Wrap("pip install", Error::New("exit status 1")),
       {},
       {"status Проверка Python…", kInstallProgress, "status Collecting nothing", "inputs enabled",
        "error pip install: exit status 1"}},
      {"launch",
       {},
       Error::New("fork/exec /r/daemon/runtime/velmorant-daemon: permission denied"),
       {"status Проверка Python…", kInstallProgress, "status Collecting nothing",
        "status Запуск демона…", "inputs enabled",
        "error fork/exec /r/daemon/runtime/velmorant-daemon: permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingView view;
    ScriptedSteps steps;
    steps.installError = c.installError;
    steps.launchError = c.launchError;
    InstallerController controller(view, view.post(), steps.steps());

    controller.installPressed("/r");
    view.runUntil(c.afterDisable.back());
    std::vector<std::string> expected{"inputs disabled"};
    expected.insert(expected.end(), c.afterDisable.begin(), c.afterDisable.end());
    EXPECT_EQ(view.calls, expected);
    EXPECT_FALSE(controller.installing());
    EXPECT_TRUE(view.allOnGuiThread);

    // A second press runs the whole procedure again from its first step.
    view.calls.clear();
    controller.installPressed("/r");
    view.runUntil(c.afterDisable.back());
    EXPECT_EQ(view.calls, expected);
    EXPECT_EQ(steps.installRoots.size(), 2u);
  }
}

TEST(InstallerController, APressWhileInstallingStartsNothing) {
  RecordingView view;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int installs = 0;
  InstallSteps steps{
      [&](const std::string&, const install::ProgressCallback&, const install::StatusCallback&) {
        std::unique_lock lock(mu);
        ++installs;
        cv.wait(lock, [&] { return release; });
        return Error::New("stopped");
      },
      [](const std::string&) { return Error(); },
  };
  InstallerController controller(view, view.post(), steps);
  controller.installPressed("/a");
  controller.installPressed("/b");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  view.runUntil("error stopped");
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(view.calls,
            (std::vector<std::string>{"inputs disabled", "inputs enabled", "error stopped"}));
}

TEST(InstallerController, ASecondInstallerOnTheRootIsRefusedInTheErrorDialog) {
  // The real procedure, while another installer holds the root.
  test::TempDir dir;
  const std::string root = dir.path("root");
  auto other = process::acquireInstallerLock(root);
  ASSERT_TRUE(other) << other.error().text();
  RecordingView view;
  InstallerController controller(view, view.post(), realInstallSteps());
  const std::string refusal =
      "error another installer is already installing into " + root + "; wait until it has finished";
  controller.installPressed(root);
  view.runUntil(refusal);
  EXPECT_EQ(view.calls, (std::vector<std::string>{"inputs disabled", "inputs enabled", refusal}));
  // Refused before it touched anything: no log, no payload, no daemon.
  EXPECT_FALSE(pathExists(layout::installLogPath(root)));
  EXPECT_FALSE(pathExists(layout::webserverDir(root)));
  EXPECT_FALSE(pathExists(layout::daemonExePath(root)));
}

}  // namespace
}  // namespace velmorant::gui
