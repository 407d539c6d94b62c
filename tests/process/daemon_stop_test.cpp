// Stopping the daemon of an install root in order: recognising it among
// running processes, and taking the root's lock from it against stand-in
// daemons (this test executable re-run from the canonical path).
#include "process/daemon_stop.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/path.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "platform/processes.h"
#include "process/helpers.h"
#include "process/process.h"
#include "process/singleton.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace velmorant::process {
namespace {

using namespace std::chrono_literals;
using test::KillOnExit;
using test::TempDir;

// ---- a stand-in daemon ----------------------------------------------------

// Set, the executable acts as a daemon of the root after its "-daemon" flag:
// it takes the root's lock, writes its pid to the file the variable names, and
// on SIGTERM lets go after as many milliseconds as kStopVar says (200 by
// default).
constexpr const char* kStandInVar = "VELMORANT_PROCESS_TEST_DAEMON";
constexpr const char* kStopVar = "VELMORANT_PROCESS_TEST_DAEMON_STOP_MS";

[[noreturn]] void standInDaemon(const std::string& record) {
  // Before main(): the arguments as the system tells them.
  auto args = platform::inspectProcess(::getpid())->args;
  std::string root;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-daemon") root = args[i + 1];
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto guard = acquireDaemonSingleton(root);
  if (!guard) ::_exit(1);
  std::ofstream(record) << ::getpid() << "\n";
  int sig = 0;
  ::sigwait(&set, &sig);
  const char* stopMs = std::getenv(kStopVar);
  std::this_thread::sleep_for(std::chrono::milliseconds(stopMs ? std::atoi(stopMs) : 200));
  ::_exit(0);
}

const bool kIsStandIn = [] {
  if (const char* record = std::getenv(kStandInVar)) standInDaemon(record);
  return false;
}();

class StopDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *resolveSymlinks(dir.root());
    record = dir.path("daemon.pid");
    ASSERT_FALSE(layout::copyExecutableTo(test::thisExecutable(), layout::daemonExePath(root)));
  }

  // Starts the stand-in from `exe` (the canonical path by default) as the
  // login item would, and waits until it holds the root.
  pid_t startDaemon(std::optional<std::string> exe = std::nullopt, int stopMs = 200) {
    Command cmd;
    cmd.program = exe.value_or(layout::daemonExePath(root));
    cmd.args = {"-daemon", root};
    cmd.env = {std::string(kStandInVar) + "=" + record,
               std::string(kStopVar) + "=" + std::to_string(stopMs)};
    auto p = Process::start(std::move(cmd));
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return 0;
    pid_t pid = p->pid();
    cleanup.add(pid);
    EXPECT_TRUE(test::eventually([&] { return pathExists(record); }));
    children.push_back(std::move(p).value());
    return pid;
  }

  TempDir dir;
  std::string root;
  std::string record;
  KillOnExit cleanup;
  std::vector<Process> children;
};

TEST_F(StopDaemons, NoDaemonRunning_TheLockIsTakenAtOnceAndNothingSignalled) {
  auto stopped = stopDaemonsOfRoot(root, 5s, 20ms);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_TRUE(stopped->guard.held());
  EXPECT_TRUE(stopped->signalled.empty());
  // Held for the caller: a daemon starting now is refused.
  EXPECT_FALSE(acquireDaemonSingleton(root));
}

TEST_F(StopDaemons, TheRunningDaemonStopsInOrderAndLetsGoOfTheRoot) {
  pid_t pid = startDaemon();
  ASSERT_EQ(daemonsOfRoot(root), std::vector<pid_t>{pid});
  auto stopped = stopDaemonsOfRoot(root, 10s, 20ms);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->signalled, std::vector<pid_t>{pid});
  EXPECT_TRUE(stopped->guard.held());
  // It ended by itself, in order (status 0), not by a kill.
  auto exit = children.back().wait();
  EXPECT_FALSE(exit) << exit.text();
}

TEST_F(StopDaemons, ADaemonSlowerThanTheWaitIsNamedAndKeepsTheRoot) {
  pid_t pid = startDaemon(std::nullopt, 10000);
  auto stopped = stopDaemonsOfRoot(root, 1s, 20ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(),
            "the running daemon of " + root + " (pid " + std::to_string(pid) +
                ") did not stop within 1s: daemon already owns installRoot " + root);
  EXPECT_TRUE(test::aliveAndNotZombie(pid));
}

TEST_F(StopDaemons, AHolderThatIsNoDaemonOfTheRootIsNeverSignalled) {
  // The same executable holding the root, started from outside it.
  const std::string elsewhere = dir.path("elsewhere/velmorant-daemon");
  ASSERT_FALSE(layout::copyExecutableTo(test::thisExecutable(), elsewhere));
  pid_t pid = startDaemon(elsewhere);
  EXPECT_TRUE(daemonsOfRoot(root).empty());
  auto stopped = stopDaemonsOfRoot(root, 200ms, 20ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "daemon already owns installRoot " + root);
  EXPECT_TRUE(test::aliveAndNotZombie(pid));
}

TEST_F(StopDaemons, ARootThatCannotHoldALockFailsAtOnce) {
  ASSERT_FALSE(writeFile(dir.path("file"), "x", 0644));
  auto start = std::chrono::steady_clock::now();
  auto stopped = stopDaemonsOfRoot(dir.path("file/root"), 10s, 20ms);
  ASSERT_FALSE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(stopped.error().text(), "mkdir " + dir.path("file") + ": not a directory");
}

// ---- recognising the daemon of a root ------------------------------------

TEST(IsDaemonOfRoot, OnlyTheCanonicalExecutableRunningAsDaemonOfThisRoot) {
  TempDir dir;
  const std::string root = *resolveSymlinks(dir.root());
  const std::string canonical = layout::daemonExePath(root);
  ASSERT_FALSE(mkdirAll(dirName(canonical)));
  ASSERT_FALSE(writeFile(canonical, "x", 0755));
  ASSERT_FALSE(mkdirAll(dir.path("other")));
  auto st = *statPath(canonical);
  const auto id = std::make_pair(st.st_dev, st.st_ino);
  const auto otherID = std::make_pair(st.st_dev, st.st_ino + 1);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string cwd = "/";
    std::optional<std::pair<dev_t, ino_t>> exeID;
    std::string exe;
    bool want;
  };
  const std::string a0 = canonical;
  const Case cases[] = {
      {"plain", {a0, "-daemon", root}, "/", id, canonical, true},
      {"two dashes and =", {a0, "--daemon=" + root, "-open-browser"}, "/", id, canonical, true},
      {"after a switch",
       {a0, "-open-browser=true", "-daemon", root + "/"},
       "/",
       id,
       canonical,
       true},
      {"relative to its directory", {a0, "-daemon", "."}, root, id, canonical, true},
      {"file replaced since", {a0, "-daemon", root}, "/", otherID, canonical, true},
      {"a helper", {a0, "-self-update", "-daemon", root}, "/", id, canonical, false},
      {"another root", {a0, "-daemon", dir.path("other")}, "/", id, canonical, false},
      {"another program", {"/bin/x", "-daemon", root}, "/", otherID, "/bin/x", false},
      {"no -daemon", {a0, "-install", root}, "/", id, canonical, false},
      {"after the flags", {a0, "x", "-daemon", root}, "/", id, canonical, false},
      {"after --", {a0, "--", "-daemon", root}, "/", id, canonical, false},
      {"relative, directory unknown", {a0, "-daemon", "."}, "", id, canonical, false},
      {"value missing", {a0, "-daemon"}, "/", id, canonical, false},
  };
  for (const auto& c : cases) {
    platform::ProcessInfo p;
    p.args = c.args;
    p.cwd = c.cwd;
    p.executableID = c.exeID;
    p.executable = c.exe;
    EXPECT_EQ(isDaemonOfRoot(p, root), c.want) << c.name;
  }
}

TEST(WaitForInstallRoot, TakesTheLockOnceItsHolderLetsGo) {
  TempDir dir;
  auto held = process::acquireDaemonSingleton(dir.root());
  ASSERT_TRUE(held);
  auto refused = waitForInstallRoot(dir.root(), 100ms, 10ms);
  EXPECT_EQ(refused.error().text(), "daemon already owns installRoot " + dir.root());

  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    held->Release();
  });
  auto taken = waitForInstallRoot(dir.root(), 10s, 10ms);
  release.join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace velmorant::process
