#include "install/procedure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text.h"
#include "deploy/deployment.h"
#include "install/autostart.h"
#include "install/backup.h"
#include "install/dependencies.h"
#include "install/payload_archive.h"
#include "install/python_stub.h"
#include "install/required_tools.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "download/mirrors.h"
#include "platform/executable.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "process/cmdutil.h"
#include "process/daemon_stop.h"
#include "process/process.h"
#include "process/singleton.h"

namespace velmorant::install {

namespace {

constexpr const char* kPayloadEntry = "velmorant_webserver_payload";

// Test hook of the loopback build: VELMORANT_TEST_STALL_WINDOW_SECONDS=N
// shortens the download's stall window to N seconds, so that a test of
// stalling mirrors takes seconds where a user waits a minute per mirror.
download::DownloadSettings downloadSettings(const InstallOptions& options) {
  download::DownloadSettings settings = options.download;
  if (!deploy::current().testHooks) return settings;
  const char* value = std::getenv("VELMORANT_TEST_STALL_WINDOW_SECONDS");
  auto seconds = parseDecimalInt64(value ? value : "");
  if (seconds && *seconds > 0) settings.stall.window = std::chrono::seconds(*seconds);
  return settings;
}

// Test hook of the loopback build: VELMORANT_TEST_BOOTSTRAP_DEPENDENCIES=FILE
// reads the bootstrap list from FILE (into `document`, which must outlive the
// answer), so that a test installs another payload than the one this build
// carries: a newer one over a running installation.
BootstrapListSource bootstrapSource(const InstallOptions& options, std::string& document) {
  BootstrapListSource source = options.bootstrap;
  if (!deploy::current().testHooks) return source;
  const char* path = std::getenv("VELMORANT_TEST_BOOTSTRAP_DEPENDENCIES");
  if (!path || !*path) return source;
  auto text = readFile(path);
  if (!text) return source;
  document = std::move(text).value();
  source.document = document;
  return source;
}

// How long a running daemon of the root may take to stop in order before a
// reinstall gives up: its own shutdown ends within its worker bound (20 s).
constexpr Duration kDaemonStopWait = std::chrono::seconds(60);
constexpr Duration kDaemonStopPoll = std::chrono::milliseconds(100);

// The advice for a missing python3, for the platform the installer runs on.
Error pythonMissing() {
  if (platform::osName() == "darwin") {
    return Error::New("нужен python3 (macOS: xcode-select --install или brew install python@3.12)");
  }
  return Error::New("нужен python3 (Debian, Ubuntu: sudo apt install python3 python3-venv)");
}

// What the login item is on this platform, for its error.
std::string_view loginItemKind() {
  return platform::osName() == "darwin" ? "LaunchAgents" : "XDG autostart";
}

// Where a failed step's output is, for its error.
std::string seeInstallLog(const std::string& root) {
  return velmorant::format("the output is in %s", absolutePath(layout::installLogPath(root)));
}

// A payload download that reached no server at all: one line naming the
// hosts and the likely cause; every attempt goes to the install log.
Error downloadFailure(const std::string& root, const bootstrapDependency& entry, const Error& e,
                      Writer& installLog) {
  installLog.write(velmorant::format("payload download: %v\n", e));
  if (e.code() != EHOSTUNREACH) return e;
  auto hosts = download::candidateHosts(download::expandVelmorantMirrorURLs(entry.downloadURLs()));
  return errorf(
      "no server could be reached (tried %s): check the network connection and the proxy "
      "settings (HTTPS_PROXY); every attempt is in %s",
      joinStrings(hosts, ", "), absolutePath(layout::installLogPath(root)));
}

// Marks the root as an installation under way, durably, before its first
// change; and drops the version files of what is about to be replaced (a
// reinstall puts the bootstrap payload in place, not the version they name,
// so the updaters bring their channels' versions again).
Error markInstallIncomplete(const std::string& root) {
  const std::string runtime = layout::runtimeDir(root);
  if (auto w = writeFileDurably(layout::runtimeFile(root, layout::kInstallIncompleteFile), ""))
    return w.error;
  for (std::string_view name :
       {layout::kAppliedHTTPSUpdateVersionFile, layout::kAppliedExtensionVersionFile,
        layout::kAppliedChannelVersionFile}) {
    if (Error e = removePath(layout::runtimeFile(root, name)); e && !e.isNotExist()) return e;
  }
  syncDirectory(runtime);
  return {};
}

// The installation is complete once its record is on disk: only then does
// the mark go, durably, so the login item's daemon may start on the root.
Error unmarkInstallIncomplete(const std::string& root) {
  if (Error e = removePath(layout::runtimeFile(root, layout::kInstallIncompleteFile))) return e;
  syncDirectory(layout::runtimeDir(root));
  return {};
}

}  // namespace

Error runInstallDarwin(const std::string& installRoot, const ProgressCallback& progress,
                       const StatusCallback& status, const InstallOptions& options) {
  const std::string& root = installRoot;
  // The commands run with the install root, or a directory in it, as working
  // directory; a relative root would then name another place, so every path
  // handed to another process is absolute.
  const std::string absRoot = absolutePath(root);
  if (Error e = mkdirAll(root, kDirMode)) return e;
  if (Error e = mkdirAll(layout::runtimeDir(root), kDirMode)) return e;
  // One installer at a time per root, refused at once: two would replace
  // WEBSERVER and the venv under each other.
  auto installerLock = process::acquireInstallerLock(root);
  if (!installerLock) return installerLock.error();
  auto logFile = openFile(layout::installLogPath(root), O_WRONLY | O_CREAT | O_APPEND, kFileMode);
  if (!logFile) return logFile.error();
  FdWriter installLog(logFile->get());

  auto python = findPython3(options.context);
  if (!python && python.error().isNotExist()) return pythonMissing();
  if (!python) return python.error();
  // The daemon needs them at every start and would end at once without them:
  // an installation that cannot run is not made.
  if (Error e = verifyRequiredTools(root)) return e;

  status("Проверка Python…");
  progress(0.08);
  process::Command versionCmd;
  versionCmd.program = *python;
  versionCmd.args = {"--version"};
  versionCmd.context = options.context;
  auto version = process::combinedOutput(std::move(versionCmd));
  if (version.error) return errorf("python3: %w", version.error);

  const std::string webDir = layout::webserverDir(root);

  status("Скачивание payload (WEBSERVER + расширение)…");
  progress(0.12);
  std::string hookDocument;
  auto entry = loadBootstrapDependency(kPayloadEntry, bootstrapSource(options, hookDocument));
  if (!entry) return entry.error();
  auto archive = downloadBootstrapDependency(
      options.context, root,
      [&](std::int64_t got, std::int64_t total) {
        if (total >= 1) {
          progress(0.12 + 0.18 * static_cast<double>(got) / static_cast<double>(total));
        }
      },
      *entry, downloadSettings(options));
  if (!archive) {
    if (archive.error().isCanceled()) return errorf("скачивание payload: %w", archive.error());
    return errorf("скачивание payload: %w",
                  downloadFailure(root, *entry, archive.error(), installLog));
  }

  // A daemon of the root runs the web application from WEBSERVER and its
  // venv: it stops in order before they are replaced, and no daemon starts
  // until the install has ended (the lock is held until then), so the one
  // started afterwards runs the new executable and payload.
  auto stopped = process::stopDaemonsOfRoot(absRoot, kDaemonStopWait, kDaemonStopPoll);
  if (!stopped) {
    return errorf("%w; nothing was replaced: quit the daemon (\"Выход\" in its tray menu) and "
                  "install again",
                  stopped.error());
  }
  if (!stopped->signalled.empty()) {
    installLog.write(velmorant::format("the running daemon of %s stopped before the install\n",
                                       absRoot));
  }

  if (Error e = markInstallIncomplete(root)) return e;

  status("Распаковка WEBSERVER…");
  progress(0.32);
  // The user's local files leave WEBSERVER only while it is replaced, for a
  // folder under the install root that outlasts a crash or a reboot.
  const std::string backupDir = layout::localFilesBackupDir(root);
  const std::string shownBackupDir = absolutePath(backupDir);
  if (pathExists(webDir) || pathExists(backupDir)) {
    installLog.write(velmorant::format(
        "local WEBSERVER files are moved to %s while WEBSERVER is replaced\n", shownBackupDir));
  }
  Error unpacked = backupWebserverLocalFiles(webDir, backupDir);
  if (!unpacked) {
    unpacked = installPayloadArchive(*archive, root, webDir, layout::extensionDir(root),
                                     layout::developerExtensionDir(root));
  }
  // Also after a failure: the old or the new WEBSERVER gets them back.
  Error restored = restoreWebserverLocalFiles(backupDir, webDir);
  if (pathExists(backupDir)) {
    // Some are still only in the backup: it stays, and the user learns where.
    installLog.write(velmorant::format("local WEBSERVER files kept in %s\n", shownBackupDir));
    return errorf("%w (local WEBSERVER files kept in %s)", unpacked ? unpacked : restored,
                  shownBackupDir);
  }
  if (unpacked) return unpacked;
  if (restored) return restored;

  status("Создание venv…");
  progress(0.42);
  (void)removeDirRetry(layout::venvDir(root));
  process::Command venv;
  venv.program = *python;
  venv.args = {"-m", "venv", absolutePath(layout::venvDir(root))};
  venv.dir = webDir;
  venv.context = options.context;
  if (Error e = process::runCmdWithLog(std::move(venv), &installLog, status)) {
    return errorf("venv: %w (%s)", e, seeInstallLog(root));
  }

  status("pip install -r requirements.txt…");
  progress(0.55);
  process::Command pip;
  pip.program = layout::venvPip(absRoot);
  pip.args = {"install", "-r", layout::webserverRequirementsPath(absRoot)};
  pip.dir = root;
  pip.context = options.context;
  if (Error e = process::runCmdWithLog(std::move(pip), &installLog, status)) {
    return errorf("pip install: %w (%s)", e, seeInstallLog(root));
  }

  status("Копирование демона…");
  progress(0.82);
  auto exe = platform::executablePath();
  if (!exe) return Error::New("cannot find executable path");
  std::string source = resolveSymlinks(*exe).valueOr(*exe);
  if (Error e = mkdirAll(dirName(layout::daemonExePath(root)), kDirMode)) return e;
  const std::string daemonExe = layout::daemonExePath(root);
  if (Error e = layout::copyExecutableTo(source, daemonExe)) return e;
  if (::chmod(daemonExe.c_str(), kExecMode) != 0) return Error::Sys("chmod", daemonExe, errno);

  // The unpacked payload and the venv were written without a flush of their
  // own: all of it reaches the disk, names of new folders included, before
  // the record says the installation is there.
  if (Error e = platform::syncFileSystem(root)) return e;
  if (Error e = layout::writeInstallJSON(root, root, std::string(layout::kBuiltInVersion), "system",
                                         cutWithMarker(version.output, 200, "…"), std::nullopt)) {
    return e;
  }
  if (Error e = unmarkInstallIncomplete(root)) return e;

  // At login the daemon starts with no particular working directory.
  if (Error e = registerAutostart(layout::daemonExePath(absRoot), {"-daemon", absRoot})) {
    return errorf("автозапуск (%s): %w", loginItemKind(), e);
  }

  progress(1);
  status("Готово.");
  return {};
}

Error launchDaemonAfterInstall(const std::string& installRoot, bool openBrowser) {
  const std::string root = absolutePath(installRoot);
  process::Command cmd;
  cmd.program = layout::daemonExePath(root);
  cmd.args = {"-daemon", root};
  if (openBrowser) cmd.args.push_back("-open-browser");
  cmd.dir = root;
  // Its own process group: a terminal's signals to the installer do not reach it.
  cmd.newProcessGroup = true;
  auto started = process::Process::start(std::move(cmd));
  if (!started) return started.error();
  started->detach();
  return {};
}

}  // namespace velmorant::install
