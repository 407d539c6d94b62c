#include "install/procedure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "layout/install_record.h"
#include "layout/paths.h"
#include "platform/executable.h"
#include "process/cmdutil.h"
#include "process/process.h"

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
  auto logFile = openFile(layout::installLogPath(root), O_WRONLY | O_CREAT | O_APPEND, kFileMode);
  if (!logFile) return logFile.error();
  FdWriter installLog(logFile->get());

  auto python = process::lookPath("python3");
  if (!python)
    return Error::New("нужен python3 (macOS: xcode-select --install или brew install python@3.12)");
  if (Error e = refusePythonStub(*python, pythonStubPath(), options.context)) return e;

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
  auto entry = loadBootstrapDependency(kPayloadEntry, options.bootstrap);
  if (!entry) return entry.error();
  auto archive = downloadBootstrapDependency(
      options.context, root,
      [&](std::int64_t got, std::int64_t total) {
        if (total >= 1) {
          progress(0.12 + 0.18 * static_cast<double>(got) / static_cast<double>(total));
        }
      },
      *entry, downloadSettings(options));
  if (!archive) return errorf("скачивание payload: %w", archive.error());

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
    return errorf("venv: %w", e);
  }

  status("pip install -r requirements.txt…");
  progress(0.55);
  process::Command pip;
  pip.program = layout::venvPip(absRoot);
  pip.args = {"install", "-r", layout::webserverRequirementsPath(absRoot)};
  pip.dir = root;
  pip.context = options.context;
  if (Error e = process::runCmdWithLog(std::move(pip), &installLog, status)) {
    return errorf("pip install: %w", e);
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

  if (Error e = layout::writeInstallJSON(root, root, std::string(layout::kBuiltInVersion), "system",
                                         cutWithMarker(version.output, 200, "…"), std::nullopt)) {
    return e;
  }

  // At login the daemon starts with no particular working directory.
  if (Error e = registerAutostart(layout::daemonExePath(absRoot), {"-daemon", absRoot})) {
    return errorf("автозапуск (LaunchAgents): %w", e);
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
