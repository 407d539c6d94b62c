#include "selfupdate/helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "core/context.h"
#include "core/files.h"
#include "core/log.h"
#include "core/path.h"
#include "core/queue.h"
#include "core/text.h"
#include "core/wait.h"
#include "deploy/deployment.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "layout/retention.h"
#include "layout/state.h"
#include "process/process.h"
#include "process/daemon_stop.h"

namespace velmorant::selfupdate {

namespace {

constexpr std::string_view kTempInfix = ".new-";
constexpr std::string_view kTempSuffix = ".exe";

std::string randomDecimal() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 1000000000000ULL);
}

// Removes a file on every way out unless disarmed.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) (void)removePath(path_);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void disarm() { path_.clear(); }

 private:
  std::string path_;
};

// TARGET.new-<random>.exe beside the target, created exclusively, 0600.
Result<std::pair<UniqueFd, std::string>> createTempExecutable(const std::string& target) {
  Error last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path =
        target + std::string(kTempInfix) + randomDecimal() + std::string(kTempSuffix);
    auto fd = openFile(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd) return std::make_pair(std::move(fd).value(), path);
    last = fd.error();
    if (last.code() != EEXIST) break;
  }
  return last;
}

// Keeps the executable now at the target as its previous one: a second name
// for the same file where the file system allows it, else a copy; either way
// the previous path changes in one rename.
Error keepPrevious(const std::string& target) {
  auto st = lstatPath(target);
  // Nothing runnable there to keep.
  if (!st || !S_ISREG(st->st_mode)) return {};
  const std::string previous = previousExecutablePath(target);
  const std::string linkTmp = previous + std::string(kTempInfix) + randomDecimal();
  if (::link(target.c_str(), linkTmp.c_str()) == 0) {
    if (Error e = renamePath(linkTmp, previous)) {
      (void)removePath(linkTmp);
      return e;
    }
    return {};
  }
  return layout::copyExecutableTo(target, previous);
}

bool isTemporaryName(std::string_view name, std::string_view canonicalBase) {
  std::string tempPrefix = std::string(canonicalBase) + std::string(kTempInfix);
  std::string previousTempPrefix =
      std::string(canonicalBase) + ".previous" + std::string(kTempInfix);
  return (hasPrefix(name, tempPrefix) && hasSuffix(name, kTempSuffix)) ||
         hasPrefix(name, previousTempPrefix);
}

void say(const std::string& line) {
  std::cerr << line << '\n';
  std::cerr.flush();
}

// What the records said before the update, to put back on a rollback.
struct Records {
  std::optional<std::string> installerVersion;
  std::optional<std::int64_t> appliedDaemonVersion;
  std::int64_t daemonVersion = 0;
};

class SelfUpdate {
 public:
  SelfUpdate(std::string root, std::string payload, std::int64_t version, std::int64_t parentPid,
             const HelperSettings& settings)
      : root_(std::move(root)),
        payload_(std::move(payload)),
        version_(version),
        parentPid_(parentPid),
        settings_(settings),
        log_(processLogger()) {}

  int run();

 private:
  void state(std::string_view status, std::string_view detail, std::string_view errorText) {
    layout::writeWebserverState(statePath_, status, version_, detail, errorText, &log_);
  }
  std::string appliedPath() const {
    return layout::runtimeFile(root_, layout::kAppliedDaemonVersionFile);
  }

  // Test hook of the loopback build: VELMORANT_TEST_SELF_UPDATE_PAUSE=STEP
  // stops the helper at STEP (before-stop, waiting-for-lock, after-rename,
  // before-start), announced as "STEP PID" in runtime/self_update_paused, for
  // up to ten minutes, so that a test can kill it at exactly that point. Once
  // per root: a later helper that finds the announcement goes on.
  void pauseForTest(std::string_view step) const;
  // Test hook of the loopback build: VELMORANT_TEST_SELF_UPDATE_LOCK_WAIT_MS=N
  // waits N milliseconds for the running daemon to let go of the root, so
  // that a test can outlast the wait with a daemon slow to stop.
  void shortenLockWaitForTest();

  Records readRecords() const;
  void writeNewRecords();
  Result<process::Process> startDaemon() const;
  // Waits up to the watch time; the new daemon's exit when it came first.
  std::optional<Error> watch(process::Process daemon) const;
  // Puts the previous executable and records back and starts that daemon;
  // the text that tells what became of it.
  std::string rollBack(const Records& before);
  void startOldDaemonAgain();
  // Waits, however long it takes, until the daemon that was asked to stop has
  // let go of the root, then starts the canonical executable again.
  void restartOnceStopped(const std::string& why);
  void removeStaleTemporaries() const;
  // Keeps the downloaded executables of the new and the previous version.
  void pruneDownloads(std::int64_t previousVersion) const;

  std::string root_;
  std::string payload_;
  std::int64_t version_;
  std::int64_t parentPid_;
  HelperSettings settings_;
  Logger& log_;
  std::string statePath_;
  std::string canonical_;
  process::daemonSingletonGuard guard_;
};

void SelfUpdate::pauseForTest(std::string_view step) const {
  if (!deploy::current().testHooks) return;
  const char* want = std::getenv("VELMORANT_TEST_SELF_UPDATE_PAUSE");
  const std::string announcement = layout::runtimeFile(root_, "self_update_paused");
  if (!want || step != want || pathExists(announcement)) return;
  (void)writeFileDurably(announcement, velmorant::format("%s %d\n", step, ::getpid()));
  std::this_thread::sleep_for(std::chrono::minutes(10));
}

void SelfUpdate::shortenLockWaitForTest() {
  if (!deploy::current().testHooks) return;
  const char* value = std::getenv("VELMORANT_TEST_SELF_UPDATE_LOCK_WAIT_MS");
  auto ms = value ? parseDecimalInt64(trimSpace(value)) : std::nullopt;
  if (ms && *ms > 0 && *ms < 3600000) settings_.lockWait = std::chrono::milliseconds(*ms);
}

Records SelfUpdate::readRecords() const {
  Records r;
  if (auto rec = layout::readInstallJSON(root_)) r.installerVersion = rec->InstallerVersion;
  if (pathExists(appliedPath()))
    r.appliedDaemonVersion = layout::readVersionIntFromFile(appliedPath());
  r.daemonVersion = layout::readDaemonVersionInt(root_);
  return r;
}

void SelfUpdate::writeNewRecords() {
  layout::installRecord rec = layout::readInstallJSON(root_).valueOr({});
  if (version_ > 0) rec.InstallerVersion = std::to_string(version_);
  rec.InstallRoot = root_;
  if (Error e = layout::writeInstallJSON(root_, root_, rec.InstallerVersion, rec.PythonKind,
                                         rec.PythonVersion, rec.AutostartEnabled)) {
    log_.printf("daemon self-update: write install.json failed: %v", e);
    state("error", "ошибка записи install.json", e.text());
  }
  (void)mkdirAll(layout::runtimeDir(root_), kDirMode);
  (void)layout::writeDaemonAppliedVersion(appliedPath(), version_);
}

Result<process::Process> SelfUpdate::startDaemon() const {
  process::Command cmd;
  cmd.program = canonical_;
  cmd.args = {"-daemon", root_};
  cmd.dir = root_;
  // The daemon outlives this helper: its own group, no parent-death signal.
  cmd.newProcessGroup = true;
  return process::Process::start(std::move(cmd));
}

std::optional<Error> SelfUpdate::watch(process::Process daemon) const {
  // The waiting thread owns the daemon; once the watch time has passed it is
  // left to run, and the thread ends with this process.
  auto exited = std::make_shared<Queue<Error>>(1);
  std::thread([daemon = std::move(daemon), exited]() mutable {
    (void)exited->tryPost(daemon.wait());
  }).detach();
  std::optional<Error> result;
  Timer watchTime(settings_.watch);
  Select sel;
  sel.on(*exited, [&](Error e) { result = std::move(e); }).onTimer(watchTime);
  sel.wait();
  return result;
}

std::string SelfUpdate::rollBack(const Records& before) {
  if (!guard_.held()) {
    auto guard = process::waitForInstallRoot(root_, settings_.lockWait, settings_.lockPoll);
    if (!guard) return velmorant::format("previous version not restored: %v", guard.error());
    guard_ = std::move(guard).value();
  }
  // Noted before the previous executable is back, with the failed version:
  // a power cut after the executable but before the records would leave the
  // previous daemon recorded as the failed version, which it then never
  // leaves; the next start finishes the records from the note.
  const std::string note = layout::runtimeFile(root_, layout::kDaemonRollbackVersionFile);
  const auto previous = before.installerVersion
                            ? parseDecimalInt64(trimSpace(*before.installerVersion))
                            : std::nullopt;
  if (previous && *previous > 0) (void)layout::writeAppliedVersionFile(note, *previous);
  // The restored daemon's updater offers this version no more.
  if (version_ > 0) {
    (void)layout::writeAppliedVersionFile(
        layout::runtimeFile(root_, layout::kDaemonUpdateFailedVersionFile), version_);
  }
  if (Error e = restorePreviousDaemonBinary(canonical_)) {
    (void)removePath(note);
    return velmorant::format("previous version not restored: %v", e);
  }
  if (before.installerVersion) {
    layout::installRecord rec = layout::readInstallJSON(root_).valueOr({});
    rec.InstallerVersion = *before.installerVersion;
    rec.InstallRoot = root_;
    if (Error e = layout::writeInstallJSON(root_, root_, rec.InstallerVersion, rec.PythonKind,
                                           rec.PythonVersion, rec.AutostartEnabled)) {
      log_.printf("daemon self-update: write install.json failed: %v", e);
    }
  }
  if (before.appliedDaemonVersion) {
    (void)layout::writeDaemonAppliedVersion(appliedPath(), *before.appliedDaemonVersion);
  } else {
    (void)removePath(appliedPath());
  }
  (void)removePath(note);
  guard_.Release();
  auto started = startDaemon();
  if (!started)
    return velmorant::format("previous version %d restored, start failed: %v", before.daemonVersion,
                             started.error());
  started->detach();
  return velmorant::format("previous version %d restored", before.daemonVersion);
}

void SelfUpdate::startOldDaemonAgain() {
  guard_.Release();
  auto started = startDaemon();
  if (!started) {
    log_.printf("daemon self-update: restart of the previous daemon failed: %v", started.error());
    return;
  }
  started->detach();
}

void SelfUpdate::restartOnceStopped(const std::string& why) {
  // No limit: while the old daemon still holds the root, a daemon of the
  // root runs, and its own orderly end is bounded.
  while (!process::waitForInstallRoot(root_, settings_.lockWait, settings_.lockPoll)) {
  }
  auto started = startDaemon();
  if (!started) {
    log_.printf("daemon self-update: restart of the previous daemon failed: %v", started.error());
    state("error", "работающий daemon не завершился, замена отменена",
          velmorant::format("%s; previous daemon not started again: %v", why, started.error()));
    return;
  }
  started->detach();
  state("error", "работающий daemon не завершился, замена отменена",
        why + "; previous daemon started again once it had stopped");
}

void SelfUpdate::removeStaleTemporaries() const {
  const std::string dir = dirName(canonical_);
  const std::string base = baseName(canonical_);
  auto names = listDirectory(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (isTemporaryName(name, base)) (void)removePath(joinPath(dir, name));
  }
}

void SelfUpdate::pruneDownloads(std::int64_t previousVersion) const {
  layout::pruneVersionEntries(joinPath(layout::updateDownloadsDir(root_), "daemon"), "daemon-v",
                              ".exe", {version_, previousVersion});
}

int SelfUpdate::run() {
  if (root_.empty()) {
    say("velmorant-setup: -daemon required for -self-update");
    return 2;
  }
  if (trimSpace(payload_).empty()) {
    say("velmorant-setup: -self-update-payload required");
    return 2;
  }
  // Absolute: the daemons it starts run with the root as working directory.
  root_ = absolutePath(root_);
  statePath_ = layout::runtimeFile(root_, layout::kDaemonUpdateStateFile);
  canonical_ = layout::daemonExePath(root_);
  (void)mkdirAll(dirName(statePath_), kDirMode);
  state("checking", "подготовка к self-update", "");

  if (auto st = statPath(payload_); !st) {
    say("velmorant-setup: self-update payload missing: " + payload_);
    state("error", "self-update payload missing", st.error().text());
    return 2;
  }

  // The running daemon holds the root's lock and the web application's port:
  // it stops in order first, and nothing is replaced before it has let go.
  pauseForTest("before-stop");
  bool stopping = false;
  if (parentPid_ > 0) {
    auto sent = process::stopDaemonOfRoot(static_cast<pid_t>(parentPid_), root_);
    if (!sent) {
      log_.printf("daemon self-update: stop daemon %d: %v", parentPid_, sent.error());
    } else if (!*sent) {
      log_.printf("daemon self-update: process %d is no daemon of %s, not signalled", parentPid_,
                  root_);
    }
    stopping = sent && *sent;
  }
  pauseForTest("waiting-for-lock");
  shortenLockWaitForTest();
  auto guard = process::waitForInstallRoot(root_, settings_.lockWait, settings_.lockPoll);
  if (!guard) {
    std::string text =
        velmorant::format("the running daemon did not let go of the install root within %s: %v",
                          settings_.lockWait, guard.error());
    say("daemon self-update: " + text);
    state("error", "работающий daemon не завершился, замена отменена", text);
    // A daemon that was asked to stop goes on stopping: once it is gone,
    // the executable that is still in place runs again, so the user is
    // never left without a daemon. Its updater offers this version anew.
    if (stopping) restartOnceStopped(text);
    return 1;
  }
  guard_ = std::move(guard).value();
  removeStaleTemporaries();

  const Records before = readRecords();
  if (Error e = replaceDaemonBinary(canonical_, payload_, settings_)) {
    say(velmorant::format("daemon self-update: replace failed: %v", e));
    state("error", "замена бинаря не удалась", e.text());
    if (pathExists(canonical_)) startOldDaemonAgain();
    return 1;
  }
  pauseForTest("after-rename");
  state("applying", "замена бинаря выполнена", "");
  writeNewRecords();

  if (auto st = statPath(canonical_); !st) {
    say(velmorant::format("daemon self-update: canonical daemon missing after replace: %v",
                          st.error()));
    std::string outcome = rollBack(before);
    state("error", "канонический daemon отсутствует после замены",
          st.error().text() + "; " + outcome);
    return 1;
  }

  state("restarting", "запуск демона", "");
  pauseForTest("before-start");
  guard_.Release();
  auto started = startDaemon();
  if (!started) {
    say(velmorant::format("daemon self-update: restart failed: %v", started.error()));
    std::string outcome = rollBack(before);
    state("error", "запуск нового демона не удался", started.error().text() + "; " + outcome);
    return 1;
  }
  if (auto exit = watch(std::move(started).value())) {
    say(velmorant::format("daemon self-update: new daemon exited immediately: %v", *exit));
    if (exit->ok()) {
      // It stopped in order, so somebody asked it to (a log-out, "Выход"):
      // the new version stays, and nothing is started behind the user's back.
      state("error", "новый daemon завершился сразу после запуска", exit->str());
      return 1;
    }
    std::string outcome = rollBack(before);
    state("error", "новый daemon завершился сразу после запуска", exit->str() + "; " + outcome);
    return 1;
  }
  state("restarted", "демон перезапущен", "");
  pruneDownloads(before.daemonVersion);
  return 0;
}

}  // namespace

int runSelfUpdate(const std::string& installRoot, const std::string& payloadPath,
                  std::int64_t version, std::int64_t parentPid, const HelperSettings& settings) {
  return SelfUpdate(installRoot, payloadPath, version, parentPid, settings).run();
}

std::vector<std::string> selfUpdateArguments(const std::string& installRoot, std::int64_t parentPid,
                                             const std::string& payloadPath, std::int64_t version) {
  return {"-self-update",
          "-daemon",
          installRoot,
          "-self-update-parent-pid",
          std::to_string(parentPid),
          "-self-update-payload",
          payloadPath,
          "-self-update-version",
          std::to_string(version)};
}

std::string previousExecutablePath(const std::string& target) { return target + ".previous"; }

Error replaceDaemonBinary(const std::string& target, const std::string& source,
                          const HelperSettings& settings) {
  (void)mkdirAll(dirName(target), kDirMode);
  auto temp = createTempExecutable(target);
  if (!temp) return temp.error();
  auto& [tempFd, tempPath] = *temp;
  RemoveOnExit removeTemp(tempPath);
  {
    auto src = openFile(source, O_RDONLY | O_CLOEXEC);
    if (!src) return src.error();
    if (Error e = copyFileContents(src->get(), tempFd.get(), source, tempPath)) return e;
  }
  // Executable, and on disk with its mode, before the rename makes it the
  // daemon that starts at login: a mode set after the flush may be lost to
  // a power cut, leaving a canonical file that cannot be started (macOS:
  // past the drive's cache too).
  (void)::fchmod(tempFd.get(), kExecMode);
  if (Error e = syncFile(tempFd.get(), tempPath)) return e;
  if (Error e = tempFd.close(tempPath)) return e;

  if (Error e = keepPrevious(target)) return Error::Wrap("keep previous executable", e);

  const auto deadline = Clock::now() + settings.replaceDeadline;
  while (true) {
    Error e = renamePath(tempPath, target);
    if (!e) break;
    if (Clock::now() >= deadline) return e;
    std::this_thread::sleep_for(settings.replaceRetry);
  }
  removeTemp.disarm();
  syncDirectory(dirName(target));
  return {};
}

Error restorePreviousDaemonBinary(const std::string& target) {
  const std::string previous = previousExecutablePath(target);
  if (auto st = statPath(previous); !st) return st.error();
  if (Error e = renamePath(previous, target)) return e;
  syncDirectory(dirName(target));
  return {};
}

}  // namespace velmorant::selfupdate
