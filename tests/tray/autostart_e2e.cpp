// The menu's autostart item on macOS, with a real daemon as the login
// item's process: launchd is played by a stub launchctl that keeps its jobs
// as launchd does (a load with RunAtLoad starts the program, an unload sends
// its process SIGTERM), and the macOS login item code runs here as it does
// on a Mac.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "install/autostart.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "layout/state.h"
#include "platform/processes.h"
#include "testutil/checkout.h"
#include "testutil/env.h"
#include "testutil/run.h"
#include "tray/autostart_item.h"
#include "tray/fixture.h"
#include "tray/recording_host.h"

namespace velmorant::tray {
namespace {

using namespace std::chrono_literals;
using velmorant::test::RunResult;
using velmorant::test::ScopedEnv;

bool alive(pid_t pid) {
  auto members = platform::processGroupMembers(pid);
  return std::find(members.begin(), members.end(), pid) != members.end();
}

class LaunchdAutostart : public test::TrayRoot {
 protected:
  void SetUp() override {
    TrayRoot::SetUp();
    ASSERT_FALSE(mkdirAll(dir.path("bin")));
    ASSERT_EQ(
        ::symlink(joinPath(velmorant::test::sourceDir(), "tests/harness/launchctl_stub.py").c_str(),
                  dir.path("bin/launchctl").c_str()),
        0);
    velmorant::test::prepareDemoWebRoot(root, velmorant::test::freeTcpPort());
    ASSERT_FALSE(mkdirAll(dirName(layout::daemonExePath(root))));
    ASSERT_FALSE(layout::copyExecutableTo(velmorant::test::loopbackExecutable(),
                                          layout::daemonExePath(root)));
    writeInstall();
    processLogger().setOutput(log);
  }
  void TearDown() override {
    processLogger().setOutput(std::make_shared<FdWriter>(2));
    // Whatever the stub started and is still running ends here: in order
    // first, then by force.
    for (pid_t pid : started()) {
      if (alive(pid)) ::kill(pid, SIGTERM);
      if (!test::eventually([&] { return !alive(pid); }, 30s)) ::kill(-pid, SIGKILL);
    }
  }

  // Runs the stub launchctl as a user at a terminal would.
  RunResult launchctl(const std::vector<std::string>& args) {
    return velmorant::test::runProgram(dir.path("bin/launchctl"), args);
  }
  // The processes launchd started, in order.
  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    std::istringstream lines(readFile(dir.path("launchd/started.txt")).valueOr(""));
    for (std::string line; std::getline(lines, line);) {
      if (auto n = parseDecimalInt64(line)) pids.push_back(static_cast<pid_t>(*n));
    }
    return pids;
  }
  std::vector<pid_t> running() const {
    std::vector<pid_t> pids = started();
    std::erase_if(pids, [](pid_t p) { return !alive(p); });
    return pids;
  }
  bool online() const {
    return layout::readTrayUpdateState(layout::runtimeFile(root, layout::kWebserverStateFile))
               .first.Status == "online";
  }
  std::string plist() const {
    return dir.path("home/Library/LaunchAgents/online.velmorant.daemon.plist");
  }
  test::RecordedItem toggled() {
    toggleTrayAutostart(root, item, processLogger(), platform::darwin::loginItem());
    return host.item(item.id());
  }

  ScopedEnv home{"HOME", dir.path("home")};
  ScopedEnv config{"XDG_CONFIG_HOME", dir.path("config")};
  ScopedEnv launchd{"VELMORANT_TEST_LAUNCHD", dir.path("launchd")};
  ScopedEnv path{"PATH",
                 dir.path("bin") + ":" +
                     std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  // The daemon's tray stays headless: no display to show an icon on.
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  test::RecordingHost host;
  TrayItem item{host, host.addCheckbox("Запускать при входе в систему",
                                       "Автозапуск Velmorant daemon при входе в систему", false)};
  std::shared_ptr<StringWriter> log = std::make_shared<StringWriter>();
};

TEST_F(LaunchdAutostart, OffLeavesTheRunningDaemonAndOnStartsNoSecondOne) {
  const std::string exe = layout::daemonExePath(root);
  // The installer's registration, then a login: launchd starts the daemon.
  ASSERT_FALSE(install::registerLoginItem(platform::darwin::loginItem(), exe,
                                          install::autostartDaemonArgs(root)));
  RunResult login = launchctl({"x-test-login"});
  ASSERT_EQ(login.exitStatus, 0) << login.err;
  ASSERT_EQ(started().size(), 1u);
  const pid_t daemon = started()[0];
  ASSERT_TRUE(test::eventually([&] { return online(); }, 60s))
      << readFile(dir.path("launchd/jobs.log")).valueOr("");

  // Off: the item reads off, the property list is gone, and the daemon
  // that is the job's process runs on.
  test::RecordedItem i = toggled();
  EXPECT_FALSE(i.checked);
  EXPECT_TRUE(i.enabled);
  EXPECT_EQ(
      i.tooltip,
      "Автозапуск выключен: daemon не будет восстанавливать LaunchAgent online.velmorant.daemon");
  EXPECT_FALSE(pathExists(plist()));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(alive(daemon));
  EXPECT_TRUE(online());

  // On: the item reads on, the property list is back, and still the one
  // daemon runs.
  i = toggled();
  EXPECT_TRUE(i.checked);
  EXPECT_EQ(i.tooltip,
            "Автозапуск включен: LaunchAgent online.velmorant.daemon настроен для "
            "текущей установки");
  EXPECT_TRUE(pathExists(plist()));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(running(), std::vector<pid_t>{daemon});
  EXPECT_NE(log->str().find(": daemon: autostart disabled\n"), std::string::npos);
  EXPECT_NE(log->str().find(": daemon: autostart enabled\n"), std::string::npos);

  // Off, then the session ends and a new one begins: nothing starts.
  toggled();
  ASSERT_EQ(launchctl({"x-test-logout"}).exitStatus, 0);
  ASSERT_TRUE(test::eventually([&] { return !alive(daemon); }, 30s));
  ASSERT_EQ(launchctl({"x-test-login"}).exitStatus, 0);
  EXPECT_EQ(started().size(), 1u);

  // On while no daemon runs: still nothing now, and the next login starts
  // the daemon again.
  toggled();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(started().size(), 1u);
  ASSERT_EQ(launchctl({"x-test-logout"}).exitStatus, 0);
  ASSERT_EQ(launchctl({"x-test-login"}).exitStatus, 0);
  ASSERT_EQ(started().size(), 2u);
  const pid_t next = started()[1];
  EXPECT_TRUE(alive(next));

  // The stub is launchd enough to catch what "off" once did: an unload of
  // the loaded job ends its process, the daemon that asked; and a load of
  // an item with RunAtLoad starts another daemon at once.
  RunResult unload = launchctl({"unload", "-w", plist()});
  ASSERT_EQ(unload.exitStatus, 0) << unload.err;
  EXPECT_TRUE(test::eventually([&] { return !alive(next); }, 30s));
  RunResult load = launchctl({"load", "-w", plist()});
  ASSERT_EQ(load.exitStatus, 0) << load.err;
  EXPECT_EQ(started().size(), 3u);
}

}  // namespace
}  // namespace velmorant::tray
