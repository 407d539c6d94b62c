// The self-update helper: putting the executable in place, and the whole run
// against stand-in daemons.
#include "selfupdate/helper.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "layout/state.h"
#include "platform/processes.h"
#include "process/helpers.h"
#include "process/process.h"
#include "process/singleton.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace velmorant::selfupdate {
namespace {

using namespace std::chrono_literals;
using test::KillOnExit;
using test::TempDir;

// ---- a stand-in daemon: this test executable re-run ----------------------

// Set to a record file, the executable acts as a daemon of the root after
// its "-daemon" flag: it takes the root's lock, appends "PID EXE" to the
// record, and on SIGTERM lets go after a short orderly pause (or as many
// milliseconds as kStandInStopVar says).
constexpr const char* kStandInVar = "VELMORANT_SELFUPDATE_TEST_DAEMON";
constexpr const char* kStandInStopVar = "VELMORANT_SELFUPDATE_TEST_DAEMON_STOP_MS";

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
  auto guard = process::acquireDaemonSingleton(root);
  if (!guard) ::_exit(1);
  std::ofstream(record, std::ios::app) << ::getpid() << " " << test::thisExecutable() << "\n";
  int sig = 0;
  ::sigwait(&set, &sig);
  const char* stopMs = std::getenv(kStandInStopVar);
  std::this_thread::sleep_for(std::chrono::milliseconds(stopMs ? std::atoi(stopMs) : 200));
  ::_exit(0);
}

// Its initializer is the switch between the two roles. The variable is unset when the test program
// starts, so it gets false and the tests run; SetUp sets the variable later, which only processes
// started from then on see at their own start.
const bool kIsStandIn = [] {
  if (const char* record = std::getenv(kStandInVar)) standInDaemon(record);
  return false;
}();

// ---- fixture: an installed root ------------------------------------------

HelperSettings fast() {
  HelperSettings s;
  s.lockWait = 5s;
  s.lockPoll = 20ms;
  s.watch = 700ms;
  s.replaceDeadline = 300ms;
  s.replaceRetry = 100ms;
  return s;
}

// Makes a payload that neither takes the lock nor writes to the record, so daemonPids() does not
// count it.
std::string script(std::string_view body) { return "#!/bin/sh\n" + std::string(body) + "\n"; }

class SelfUpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved, because the expected messages and the install record are compared with this path
    // as text.
    root = *resolveSymlinks(dir.root());
    canonical = layout::daemonExePath(root);
    payload = joinPath(root, "runtime", "update_downloads", "daemon", "daemon-v7.exe");
    record = dir.path("daemons");
    ASSERT_FALSE(mkdirAll(dirName(payload)));
    // Version 2, the Python version and the disabled autostart are the values later checks look
    // for: a finished update changes the version and keeps the other two, a failed one keeps all
    // three.
    ASSERT_FALSE(layout::writeInstallJSON(root, root, "2", "system", "Python 3.11.2", false));
    ASSERT_FALSE(layout::writeDaemonAppliedVersion(applied(), 2));
    ::setenv(kStandInVar, record.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kStandInVar);
    ::unsetenv(kStandInStopVar);
    // Daemons started by the helper have no Process object here, so the record is the way to reach
    // them, including those a failed assertion kept out of cleanup.
    for (pid_t p : daemonPids()) ::kill(p, SIGKILL);
  }

  void install(const std::string& path, std::string_view content) {
    ASSERT_FALSE(mkdirAll(dirName(path)));
    ASSERT_FALSE(writeFile(path, content, 0755));
  }
  void installStandIn(const std::string& path) {
    ASSERT_FALSE(layout::copyExecutableTo(test::thisExecutable(), path));
  }
  // Starts the stand-in at the canonical path, as the login item would.
  pid_t startOldDaemon() {
    process::Command cmd;
    cmd.program = canonical;
    cmd.args = {"-daemon", root};
    auto p = process::Process::start(std::move(cmd));
    EXPECT_TRUE(p) << p.error().text();
    pid_t pid = p->pid();
    cleanup.add(pid);
    oldDaemon = std::move(p).value();
    EXPECT_TRUE(test::eventually([&] { return daemonPids().size() == 1; }));
    return pid;
  }

  // Lists daemons ever started since the record was last removed, ended ones included, so its size
  // counts starts and back() is the newest. A missing record gives an empty list. Reading splits
  // at white space, which relies on executable paths without spaces.
  std::vector<pid_t> daemonPids() const {
    std::vector<pid_t> out;
    std::istringstream in(readFile(record).valueOr(""));
    pid_t pid;
    std::string exe;
    while (in >> pid >> exe) out.push_back(pid);
    return out;
  }
  std::string applied() const {
    return layout::runtimeFile(root, layout::kAppliedDaemonVersionFile);
  }
  // Gives "" when no failed version has been recorded, the same as for an empty file; a recorded
  // one reads as "7\n".
  std::string failedVersion() const {
    return readFile(layout::runtimeFile(root, layout::kDaemonUpdateFailedVersionFile)).valueOr("");
  }
  layout::trayUpdateState state() const {
    return layout::readTrayUpdateState(layout::runtimeFile(root, layout::kDaemonUpdateStateFile))
        .first;
  }
  // Always asks for version 7 with the fixture's payload and blocks until the helper is done. The
  // captured stderr stays in err for messages() and for failure output. Tests that have no daemon
  // to name pass 0 as parentPid.
  int run(std::int64_t parentPid, const HelperSettings& s = fast()) {
    testing::internal::CaptureStderr();
    int status = runSelfUpdate(root, payload, 7, parentPid, s);
    err = testing::internal::GetCapturedStderr();
    return status;
  }
  // The lines the helper printed itself (the log lines carry a time stamp).
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(err);
    // A line counts as the helper's own if it starts with a letter, as "daemon self-update: ..."
    // does. The cast is needed because isalpha is undefined for negative char values, which bytes
    // of Cyrillic text can be.
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0]))) out.push_back(line);
    }
    return out;
  }

  // Declared first and so destroyed last: cleanup ends the processes before the directory they run
  // from is removed.
  TempDir dir;
  KillOnExit cleanup;
  std::string root, canonical, payload, record, err;
  process::Process oldDaemon;
};

// The complete good path: the old daemon gets SIGTERM and frees the lock, the payload takes its
// place, the records move to version 7, and the new daemon outlives the watch time.
TEST_F(SelfUpdateRun, StopsTheDaemonInOrderReplacesRecordsAndStartsTheNewOne) {
  installStandIn(canonical);
  installStandIn(payload);
  // Shares the executable's name as a prefix, to show that tidying up next to the executable does
  // not go by prefix alone.
  ASSERT_FALSE(writeFile(canonical + ".marker-old", ""));
  // A rename keeps the inode, so this number follows the old executable wherever it is moved.
  const auto oldID = statPath(canonical)->st_ino;
  const pid_t old = startOldDaemon();
  // Downloads of earlier versions, and files the updater did not name.
  for (const char* name : {"daemon-v2.exe", "daemon-v3.exe", "daemon-v05.exe", "notes.txt"}) {
    // Only daemon-v3.exe is expected to go. Version 2 is the one being replaced and stays, and
    // "v05" with its leading zero does not count as a download name.
    ASSERT_FALSE(writeFile(joinPath(dirName(payload), name), "x"));
  }

  EXPECT_EQ(run(old), 0) << err;
  // The old daemon went through its orderly end (status 0 after SIGTERM).
  EXPECT_FALSE(oldDaemon.wait());
  // Two lines mean the old daemon and the new one. The new one writes its line only after taking
  // the lock, so this also shows that the helper had let go of it.
  ASSERT_TRUE(test::eventually([&] { return daemonPids().size() == 2; }));
  const pid_t fresh = daemonPids().back();
  cleanup.add(fresh);
  EXPECT_TRUE(test::aliveAndNotZombie(fresh));

  EXPECT_NE(statPath(canonical)->st_ino, oldID);
  EXPECT_EQ(statPath(canonical)->st_mode & 07777, 0755u);
  // The old inode under the previous name shows that the file was moved aside, which is what makes
  // a rollback possible.
  EXPECT_EQ(statPath(previousExecutablePath(canonical))->st_ino, oldID);
  auto rec = *layout::readInstallJSON(root);
  EXPECT_EQ(rec.InstallerVersion, "7");
  EXPECT_EQ(rec.InstallRoot, root);
  EXPECT_EQ(rec.PythonVersion, "Python 3.11.2");
  EXPECT_EQ(rec.AutostartEnabled, std::optional<bool>(false));
  EXPECT_EQ(*readFile(applied()), "7\n");
  EXPECT_EQ(failedVersion(), "");
  auto s = state();
  EXPECT_EQ((std::vector<std::string>{s.Status, s.Detail, s.ErrorString}),
            (std::vector<std::string>{"restarted", "демон перезапущен", ""}));
  EXPECT_EQ(s.Version, 7);
  // The downloads of the new and the previous version stay, older ones go.
  EXPECT_EQ(
      *listDirectory(dirName(payload)),
      (std::vector<std::string>{"daemon-v05.exe", "daemon-v2.exe", "daemon-v7.exe", "notes.txt"}));
  // Nothing but the executable, its previous one and the test's marker.
  EXPECT_EQ(*listDirectory(dirName(canonical)),
            (std::vector<std::string>{"velmorant-daemon", "velmorant-daemon.marker-old",
                                      "velmorant-daemon.previous"}));
}

TEST_F(SelfUpdateRun, ANewDaemonThatEndsAtOnceIsRolledBackAndItsVersionRecorded) {
  installStandIn(canonical);
  const auto oldID = statPath(canonical)->st_ino;
  install(payload, script("exit 3"));
  const pid_t old = startOldDaemon();

  EXPECT_EQ(run(old), 1);
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "daemon self-update: new daemon exited immediately: exit status 3"});
  // The previous daemon runs again, from the previous executable.
  ASSERT_TRUE(test::eventually([&] { return daemonPids().size() == 2; }));
  cleanup.add(daemonPids().back());
  EXPECT_TRUE(test::aliveAndNotZombie(daemonPids().back()));
  EXPECT_EQ(statPath(canonical)->st_ino, oldID);
  EXPECT_FALSE(pathExists(previousExecutablePath(canonical)));
  EXPECT_EQ(layout::readInstallJSON(root)->InstallerVersion, "2");
  EXPECT_EQ(*readFile(applied()), "2\n");
  EXPECT_EQ(failedVersion(), "7\n");
  // The rollback's note is gone once the records are back.
  EXPECT_FALSE(pathExists(layout::runtimeFile(root, layout::kDaemonRollbackVersionFile)));
  auto s = state();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Detail, "новый daemon завершился сразу после запуска");
  EXPECT_EQ(s.ErrorString, "exit status 3; previous version 2 restored");
}

// A new daemon that stops in order within the watch time was asked to stop
// (a log-out, "Выход"): the new version stays and nothing is started again.
TEST_F(SelfUpdateRun, ANewDaemonStoppedInOrderAtOnceKeepsTheNewVersion) {
  installStandIn(canonical);
  // Status 0 is the only difference from the rollback test above, and it alone decides that the
  // version is kept.
  install(payload, script("exit 0"));
  const pid_t old = startOldDaemon();

  // The status is 1 although the new version stays, because no daemon is running when the helper
  // ends. A clean exit is worded "<nil>" in the message and in the state.
  EXPECT_EQ(run(old), 1);
  EXPECT_EQ(messages(),
            std::vector<std::string>{"daemon self-update: new daemon exited immediately: <nil>"});
  EXPECT_EQ(*readFile(canonical), script("exit 0"));
  EXPECT_EQ(layout::readInstallJSON(root)->InstallerVersion, "7");
  EXPECT_EQ(*readFile(applied()), "7\n");
  EXPECT_EQ(failedVersion(), "");
  EXPECT_EQ(daemonPids(), std::vector<pid_t>{old});
  auto s = state();
  EXPECT_EQ(
      (std::vector<std::string>{s.Status, s.Detail, s.ErrorString}),
      (std::vector<std::string>{"error", "новый daemon завершился сразу после запуска", "<nil>"}));
}

TEST_F(SelfUpdateRun, ADaemonThatDoesNotLetGoLeavesEverythingAsItWas) {
  install(canonical, script("exit 0"));
  install(payload, script("sleep 30"));
  // The test process holds the lock itself and passes no PID below, so there is nobody to signal
  // and the wait must run out.
  auto held = process::acquireDaemonSingleton(root);
  ASSERT_TRUE(held);
  HelperSettings s = fast();
  // Cut from 5 s to keep the test short; the same 300 ms shows up in the expected message.
  s.lockWait = 300ms;

  EXPECT_EQ(run(0, s), 1);
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "daemon self-update: the running daemon did not let go of the install "
                            "root within 300ms: daemon already owns installRoot " +
                            root});
  EXPECT_EQ(*readFile(canonical), script("exit 0"));
  EXPECT_FALSE(pathExists(previousExecutablePath(canonical)));
  EXPECT_EQ(layout::readInstallJSON(root)->InstallerVersion, "2");
  EXPECT_EQ(*readFile(applied()), "2\n");
  auto st = state();
  EXPECT_EQ(st.Status, "error");
  EXPECT_EQ(st.Detail, "работающий daemon не завершился, замена отменена");
}

// The daemon was asked to stop, but its orderly end takes longer than the
// helper waits: the helper gives the update up, yet stays until the daemon
// has gone and starts it again, so the root is never left without a daemon.
TEST_F(SelfUpdateRun, ADaemonSlowToStopIsStartedAgainOnceItHasGone) {
  installStandIn(canonical);
  installStandIn(payload);
  const auto oldID = statPath(canonical)->st_ino;
  ::setenv(kStandInStopVar, "1500", 1);
  const pid_t old = startOldDaemon();
  HelperSettings s = fast();
  // The daemon holds the lock for 1500 ms after SIGTERM, so a wait of 300 ms is sure to run out
  // while it is still stopping.
  s.lockWait = 300ms;

  // Returns only after the old daemon has gone and been started again, although the update was
  // given up long before. The status is still 1.
  EXPECT_EQ(run(old, s), 1);
  EXPECT_EQ(messages(), std::vector<std::string>{
                            "daemon self-update: the running daemon did not let go of the install "
                            "root within 300ms: daemon already owns installRoot " +
                            root});
  // The old daemon finished its orderly end before anything was started.
  EXPECT_FALSE(oldDaemon.wait());
  ASSERT_TRUE(test::eventually([&] { return daemonPids().size() == 2; }));
  const pid_t again = daemonPids().back();
  cleanup.add(again);
  EXPECT_TRUE(test::aliveAndNotZombie(again));
  // It is the executable that was in place; nothing was replaced or recorded.
  EXPECT_EQ(statPath(canonical)->st_ino, oldID);
  EXPECT_FALSE(pathExists(previousExecutablePath(canonical)));
  EXPECT_EQ(layout::readInstallJSON(root)->InstallerVersion, "2");
  EXPECT_EQ(*readFile(applied()), "2\n");
  EXPECT_EQ(failedVersion(), "");
  auto st = state();
  EXPECT_EQ((std::vector<std::string>{st.Status, st.Detail, st.ErrorString}),
            (std::vector<std::string>{
                "error", "работающий daemon не завершился, замена отменена",
                "the running daemon did not let go of the install root within 300ms: daemon "
                "already owns installRoot " +
                    root + "; previous daemon started again once it had stopped"}));
}

TEST_F(SelfUpdateRun, AProcessThatIsNoDaemonOfTheRootIsNeverSignalled) {
  installStandIn(canonical);
  installStandIn(payload);
  // What a recycled number may belong to: some other program, or a daemon
  // of another root.
  TempDir other;
  const std::string otherCanonical = layout::daemonExePath(other.root());
  installStandIn(otherCanonical);
  std::vector<process::Process> bystanders;
  // The first bystander differs in its program, the second only in its root, so each of the two
  // conditions is tested on its own.
  for (auto [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"sleep", {"30"}}, {otherCanonical, {"-daemon", other.root()}}}) {
    process::Command cmd;
    cmd.program = program;
    cmd.args = args;
    // The bystanders record into the other directory. Otherwise the second one would show up in
    // daemonPids() and spoil the counts below.
    cmd.env = process::withEnv(process::currentEnvironment(), kStandInVar, other.path("daemons"));
    bystanders.push_back(process::Process::start(std::move(cmd)).value());
    cleanup.add(bystanders.back().pid());
  }
  // Once the record exists, the other root's daemon waits in sigwait or is about to, so a wrongly
  // sent SIGTERM would end it and be noticed.
  ASSERT_TRUE(test::eventually([&] { return pathExists(other.path("daemons")); }));

  for (auto& b : bystanders) {
    // Nobody holds this root's lock, so the update goes through without stopping anything, even
    // though the given PID belongs to a live process.
    ASSERT_EQ(run(b.pid()), 0) << err;
    EXPECT_TRUE(test::aliveAndNotZombie(b.pid()));
    // The helper's new daemon: stopped again for the next round.
    ASSERT_TRUE(test::eventually([&] { return daemonPids().size() == 1; }));
    cleanup.add(daemonPids()[0]);
    ::kill(daemonPids()[0], SIGTERM);
    // Getting the lock proves that the daemon has ended. The guard is a temporary and is dropped
    // at once, which leaves the root free for the next round.
    ASSERT_TRUE(test::eventually([&] { return process::acquireDaemonSingleton(root).ok(); }));
    // The next round waits for exactly one line again, so the old one has to go.
    ASSERT_FALSE(removePath(record));
  }
}

TEST_F(SelfUpdateRun, RefusalsBeforeAnythingIsTouched) {
  struct Case {
    std::string root, payload, message;
    int status;
    bool stateWritten;
  };
  // A missing root or a blank payload is refused with no state written; a payload path that does
  // not exist is reported in the state as well. That case must stay last, because the checks after
  // the loop read the state it leaves.
  const Case cases[] = {
      {"", "p", "velmorant-setup: -daemon required for -self-update", 2, false},
      {root, " \t", "velmorant-setup: -self-update-payload required", 2, false},
      {root, dir.path("nosuch"),
       "velmorant-setup: self-update payload missing: " + dir.path("nosuch"), 2, true},
  };
  for (const auto& c : cases) {
    (void)removeAll(layout::runtimeFile(root, layout::kDaemonUpdateStateFile));
    testing::internal::CaptureStderr();
    // Called directly and not through run(), which would fill in the fixture's own root and
    // payload.
    EXPECT_EQ(runSelfUpdate(c.root, c.payload, 7, 0, fast()), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + "\n");
    EXPECT_EQ(pathExists(layout::runtimeFile(root, layout::kDaemonUpdateStateFile)),
              c.stateWritten);
  }
  auto s = state();
  EXPECT_EQ(
      (std::vector<std::string>{s.Status, s.Detail, s.ErrorString}),
      (std::vector<std::string>{"error", "self-update payload missing",
                                "stat " + dir.path("nosuch") + ": no such file or directory"}));
  EXPECT_FALSE(pathExists(canonical));
}

// ---- putting the executable in place -------------------------------------

class Replace : public ::testing::Test {
 protected:
  // The full listing is compared, so a temporary file left behind by a replacement would fail the
  // test.
  std::vector<std::string> names() const { return *listDirectory(dir.path("d")); }
  TempDir dir;
  // These initializers use dir, so they have to stay below it.
  std::string target = dir.path("d/velmorant-daemon");
  std::string source = dir.path("new");
};

TEST_F(Replace, RenamesOverTheTargetAndKeepsThePrevious) {
  ASSERT_FALSE(mkdirAll(dir.path("d")));
  ASSERT_FALSE(writeFile(target, "old", 0755));
  // Not executable on purpose: the 0755 checked below has to come from the replacement itself.
  ASSERT_FALSE(writeFile(source, "new", 0600));
  ASSERT_FALSE(replaceDaemonBinary(target, source, fast()));
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_EQ(statPath(target)->st_mode & 07777, 0755u);
  EXPECT_EQ(*readFile(previousExecutablePath(target)), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"velmorant-daemon", "velmorant-daemon.previous"}));

  // Restoring moves the previous file back and so uses it up. That is why the second call finds
  // nothing and reports "not exist".
  ASSERT_FALSE(restorePreviousDaemonBinary(target));
  EXPECT_EQ(*readFile(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"velmorant-daemon"});
  EXPECT_TRUE(restorePreviousDaemonBinary(target).isNotExist());
}

TEST_F(Replace, AMissingTargetIsCreatedAndAMissingSourceChangesNothing) {
  ASSERT_FALSE(writeFile(source, "new"));
  // The directory "d" does not exist yet either, so the replacement has to create it. With no old
  // file there is nothing to keep, hence no previous name in the listing.
  ASSERT_FALSE(replaceDaemonBinary(target, source, fast()));
  EXPECT_EQ(names(), std::vector<std::string>{"velmorant-daemon"});

  // The source is opened before the target is touched, so a bad path leaves the installed file and
  // its directory unchanged.
  Error e = replaceDaemonBinary(target, dir.path("nosuch"), fast());
  EXPECT_EQ(e.text(), "open " + dir.path("nosuch") + ": no such file or directory");
  EXPECT_EQ(*readFile(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"velmorant-daemon"});
}

TEST_F(Replace, ATargetThatKeepsRefusingIsRetriedUntilTheDeadline) {
  // A directory in the way: every rename onto it fails.
  ASSERT_FALSE(mkdirAll(joinPath(target, "x")));
  ASSERT_FALSE(writeFile(source, "new"));
  const auto start = std::chrono::steady_clock::now();
  Error e = replaceDaemonBinary(target, source, fast());
  // The 300 ms is replaceDeadline from fast(): the error may come back only after the retries have
  // used it up, and it is the rename's own error.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(hasPrefix(e.text(), "rename ")) << e.text();
  EXPECT_EQ(names(), std::vector<std::string>{"velmorant-daemon"});

  // Cleared while the helper retries: the next attempt succeeds.
  std::thread clear([&] {
    // Late enough for the first attempt to have failed, and far inside the 5 s deadline set below,
    // so success can only come from a retry.
    std::this_thread::sleep_for(150ms);
    (void)removeAll(target);
  });
  HelperSettings s = fast();
  s.replaceDeadline = 5s;
  EXPECT_FALSE(replaceDaemonBinary(target, source, s));
  clear.join();
  EXPECT_EQ(*readFile(target), "new");
}

TEST(SelfUpdateArguments, TheCommandLineBetweenVersions) {
  // Spelled out in full, because the daemon that writes this command line and the payload that
  // reads it can be different versions. Names, order and the plain decimal numbers are therefore
  // fixed.
  EXPECT_EQ(selfUpdateArguments("/r", 42, "/r/runtime/p.exe", 10203),
            (std::vector<std::string>{"-self-update", "-daemon", "/r", "-self-update-parent-pid",
                                      "42", "-self-update-payload", "/r/runtime/p.exe",
                                      "-self-update-version", "10203"}));
}

}  // namespace
}  // namespace velmorant::selfupdate
