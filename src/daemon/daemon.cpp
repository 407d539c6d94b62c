#include "daemon/daemon.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "core/log_file.h"
#include "core/path.h"
#include "core/text.h"
#include "daemon/shutdown_signals.h"
#include "daemon/webserver.h"
#include "daemon/workers.h"
#include "daemonupdate/apply_request.h"
#include "daemonupdate/state.h"
#include "daemonupdate/updater.h"
#include "httpsupdate/state.h"
#include "httpsupdate/updater.h"
#include "install/autostart.h"
#include "install/required_tools.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "layout/retention.h"
#include "layout/state.h"
#include "platform/executable.h"
#include "platform/platform.h"
#include "process/output_relay.h"
#include "process/process.h"
#include "process/singleton.h"
#include "selfupdate/coordinator.h"
#include "torrentsync/state.h"
#include "torrentsync/sync.h"
#include "tray/host.h"
#include "tray/menu.h"
#include "webservercfg/config.h"

namespace velmorant::daemon {

namespace {

void writeStderr(const std::string& text) {
  std::cerr << text;
  std::cerr.flush();
}

}  // namespace

std::string normalizeProcessPath(const std::string& path) { return cleanPath(trimSpace(path)); }

namespace {

// The same file: one device and inode. Letter case, symbolic links on the way
// and other spellings of the path do not matter, and two different files
// never compare equal on a case-sensitive file system.
bool sameFile(const std::string& a, const std::string& b) {
  auto sa = statPath(a);
  auto sb = statPath(b);
  return sa && sb && sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

}  // namespace

Handoff ensureCanonicalDaemonProcess(const std::string& installRoot, bool openBrowser) {
  auto exe = platform::executablePath();
  if (!exe) return Handoff::RunHere;
  std::string current = resolveSymlinks(*exe).valueOr(*exe);
  const std::string canonical = layout::daemonExePath(installRoot);
  // The same text counts too: the file at the path may have been replaced
  // since this process started from it.
  if (sameFile(current, canonical) ||
      normalizeProcessPath(current) == normalizeProcessPath(canonical)) {
    return Handoff::RunHere;
  }

  if (!statPath(canonical)) {
    writeStderr(velmorant::format(
        "daemon: non-canonical daemon executable refused: current=%s canonical=%s\n", current,
        canonical));
    // What the user most likely meant, and what to do.
    if (pathExists(layout::installJSONPath(installRoot))) {
      writeStderr(velmorant::format(
          "velmorant-setup: the installation in %q has no daemon executable: install again with "
          "velmorant-setup -install %q\n",
          installRoot, installRoot));
    } else {
      writeStderr(velmorant::format(
          "velmorant-setup: no installation in %q: install first with velmorant-setup -install "
          "%q\n",
          installRoot, installRoot));
    }
    return Handoff::Refused;
  }
  process::Command cmd;
  cmd.program = canonical;
  cmd.args = {"-daemon", installRoot};
  if (openBrowser) cmd.args.push_back("-open-browser");
  cmd.dir = installRoot;
  cmd.newProcessGroup = true;
  auto started = process::Process::start(std::move(cmd));
  if (!started) {
    writeStderr(velmorant::format("daemon: canonical handoff failed: %v\n", started.error()));
    return Handoff::Refused;
  }
  started->detach();
  return Handoff::HandedOver;
}

std::uint64_t daemonLogMaxBytes() {
  const char* value = std::getenv(kDaemonLogMaxBytesVar);
  if (!value) return kDefaultLogMaxBytes;
  auto n = parseDecimalInt64(trimSpace(value));
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : kDefaultLogMaxBytes;
}

int runDaemon(const std::string& installRootArg, bool openBrowser) {
  Logger& log = processLogger();
  if (installRootArg.empty()) {
    log.print("daemon: пустой install root");
    return 1;
  }
  // Made absolute once, here: the daemon's children (the canonical copy, the
  // web application) run with the install root as their working directory,
  // where a relative root would name another place.
  const std::string root = absolutePath(installRootArg);
  // A LaunchAgent's PATH lacks Homebrew's folders, where the required tools
  // live on a Mac; the web application inherits the widened PATH too. Set
  // while this is the process's only thread.
  if (!platform::toolSearchFallbacks().empty()) {
    const std::string path = platform::toolSearchPath();
    ::setenv("PATH", path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): one thread yet
  }

  switch (ensureCanonicalDaemonProcess(root, openBrowser)) {
    case Handoff::HandedOver:
      return 0;
    case Handoff::Refused:
      return 1;
    case Handoff::RunHere:
      break;
  }

  (void)mkdirAll(layout::runtimeDir(root), kDirMode);
  auto guard = process::acquireDaemonSingleton(root);
  if (!guard) {
    writeStderr(velmorant::format("daemon: singleton guard: %v\n", guard.error()));
    return 1;
  }

  // The logger is the log file's only writer (the web application's output
  // comes through the relay below), so the file can be rotated under it.
  auto logFile = RotatingLogFile::open(layout::daemonLogPath(root), daemonLogMaxBytes());
  if (!logFile) {
    log.print(logFile.error().text());
    return 1;
  }
  log.setOutput(*logFile);

  if (pathExists(layout::runtimeFile(root, layout::kInstallIncompleteFile))) {
    // Its files are half replaced: the web application would run from them.
    const std::string text = velmorant::format(
        "velmorant-setup: the installation in %q did not finish (it failed or was cut short): "
        "install again with velmorant-setup -install %q",
        root, root);
    log.print(text);
    writeStderr(text + "\n");
    return 1;
  }
  auto record = layout::readInstallJSON(root);
  if (!record) {
    log.printf("install.json: %v", record.error());
    return 1;
  }
  layout::finishDaemonRollback(root, *record);
  layout::ensureAppliedDaemonVersionFromInstallRecord(root, *record);
  // Leftovers of writes and downloads that a kill or a power loss cut short;
  // a day old, so no writer of another process can still be at them.
  const int stale = layout::removeStaleTemporaries(
      root, std::chrono::hours(24),
      [&](const Error& e) { log.printf("daemon: remove stale temporary file: %v", e); });
  if (stale > 0) log.printf("daemon: removed %d stale temporary files", stale);
  if (Error e = install::applyAutostartPreference(root)) {
    log.printf("daemon: autostart preference apply failed: %v", e);
  }
  if (Error e = install::installRequiredTools(root, nullptr, nullptr, &log.output())) {
    log.printf("required tools: %v", e);
    return 1;
  }
  if (Error e = ensureWebserverPythonRequirements(root)) {
    log.printf("webserver requirements: %v", e);
    return 1;
  }
  const std::string webDir = layout::webserverDir(root);
  if (Error e = webservercfg::EnsureDefault(webDir)) {
    log.printf("webserver.json по умолчанию: %v", e);
  }
  bool configLoaded = true;
  webservercfg::Config cfg;
  if (auto loaded = webservercfg::Load(webDir)) {
    cfg = *loaded;
  } else {
    log.printf("webserver.json: %v", loaded.error());
    configLoaded = false;
    cfg = webservercfg::DefaultConfig(webservercfg::currentLoginNameOrUser());
  }
  torrentsync::WriteSyncStateBaseline(root, configLoaded, cfg);
  httpsupdate::WriteUpdateStateBaseline(root, configLoaded, cfg);
  daemonupdate::WriteUpdateStateBaseline(root, configLoaded, cfg);

  Context ctx = Context::background().child();
  RestartRequestQueue restartRequests(4);
  RestartSignal restartSignal(1);
  MaintenanceQueue maintenance(0);
  Queue<Token> payloadTriggers(4);
  Queue<Token> daemonTriggers(4);
  daemonupdate::ApplyQueue applyRequests(2);

  // The Qt host only with a system tray to show it in; else headless.
  auto trayHost = tray::makeTrayHost(log);
  ShutdownSignals signals([&trayHost] { trayHost->requestQuit(); });

  // The web application's lines reach the log whole, between the daemon's.
  auto relay = process::OutputRelay::start(log.output());
  if (!relay) {
    log.printf("daemon: log relay: %v", relay.error());
    return 1;
  }
  const int webOutputFd = (*relay)->writeFd();

  WorkerSet workers;
  workers.start("webserver supervisor", [&, cfg] {
    superviseWeb(ctx, root, webOutputFd, restartSignal, maintenance, cfg);
  });
  workers.start("restart coordinator",
                [&] { restartCoordinator(ctx, restartRequests, restartSignal, &log); });
  if (configLoaded) {
    workers.start("payload updater", [&, cfg] {
      httpsupdate::Run(ctx, root, restartRequests, payloadTriggers,
                       makeMaintenanceRunner(ctx, maintenance), &log, cfg);
    });
    workers.start("torrent sync", [&, cfg] {
      if (cfg.Torrent.Enabled && cfg.Torrent.Seed) {
        torrentsync::SeedExisting(ctx, root, log, cfg);
      } else {
        torrentsync::Run(ctx, root, restartRequests, log, cfg);
      }
    });
  }
  workers.start("daemon updater", [&, cfg] {
    daemonupdate::Run(ctx, root, daemonTriggers, applyRequests, &log, cfg);
  });
  workers.start("self-update coordinator",
                [&] { selfupdate::daemonSelfUpdateCoordinator(ctx, root, applyRequests); });
  // Not waited for at shutdown: it ends at once when the context is cancelled.
  std::thread([ctx, root] { openDashboardAfterStart(ctx, root); }).detach();

  tray::DaemonTray trayMenu(*trayHost,
                            {root,
                             cfg,
                             {&payloadTriggers, &daemonTriggers, &restartRequests},
                             layout::daemonLogPath(root)},
                            log, ctx);
  trayHost->run([&trayMenu] { trayMenu.ready(); }, [&ctx] { ctx.cancel(); });
  trayMenu.stop();

  ctx.cancel();
  const Duration bound = workerStopBound();
  if (auto running = workers.awaitAll(bound); !running.empty()) {
    // The lock goes with the process; what the stuck workers started goes
    // with it too (the parent-death signal, and the group record the next
    // daemon reads).
    log.printf("daemon: shutdown: still running %s after cancellation: %s; ending the process",
               bound, joinStrings(running, ", "));
    (void)(*logFile)->close();
    std::_Exit(1);
  }
  (*relay)->stop();
  log.setOutput(std::make_shared<FdWriter>(STDERR_FILENO));
  (void)(*logFile)->close();
  guard->Release();
  return 0;
}

}  // namespace velmorant::daemon
