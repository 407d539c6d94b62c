/*
 * Polls a manifest and turns a newer version into a request on the apply queue. Run sets up the
 * paths, the starting version and the poll session once, then gives channel::runChecks a closure
 * that calls tick. A tick goes from manifest to version comparison to download to queue, and
 * returns at the first error. The closure writes that error as the "error" state, so a failed
 * check does not end the polling.
 */
#include "daemonupdate/updater.h"

#include <algorithm>

#include "channel/channel.h"
#include "channel/schedule.h"
#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "core/text.h"
#include "daemonupdate/state.h"
#include "layout/paths.h"
#include "platform/executable.h"

namespace velmorant::daemonupdate {

namespace {

const channel::VerifiedDownload& executableDownload() {
  // Built on first use. C++ runs the initialiser of a local static once even when several threads
  // arrive together, and the object is const afterwards, so callers can share the reference.
  static const channel::VerifiedDownload how = [] {
    channel::VerifiedDownload h;
    h.allFailed = "download daemon payload failed: %s";
    h.streamAndClose = "%w; flush error: %v";
    h.digestMismatch = "payload SHA256 mismatch";
    h.recheckBeforePlacing = true;
    // Nobody else may run or change it between download and start.
    h.mode = 0600;
    return h;
  }();
  return how;
}

}  // namespace

UpdatePaths UpdatePaths::forRoot(const std::string& root) {
  UpdatePaths p;
  p.runtime = layout::runtimeDir(root);
  p.state = layout::runtimeFile(root, layout::kDaemonUpdateStateFile);
  p.request = layout::runtimeFile(root, layout::kDaemonUpdateRequestFile);
  p.applied = layout::runtimeFile(root, layout::kAppliedDaemonVersionFile);
  p.failedVersion = layout::runtimeFile(root, layout::kDaemonUpdateFailedVersionFile);
  p.downloads = joinPath(p.runtime, "update_downloads", "daemon");
  return p;
}

std::string UpdatePaths::executable(std::int64_t version) const {
  return joinPath(downloads, velmorant::format("daemon-v%d.exe", version));
}

Result<Manifest> fetchManifest(const Context& ctx, std::string_view channelURL,
                               channel::PollSession* session) {
  channel::ManifestFetch how;
  how.session = session;
  return channel::fetchManifest<Manifest>(ctx, channelURL, how);
}

Error downloadAndVerify(const Context& ctx, std::string_view url, std::string_view sha256,
                        std::int64_t size, const std::string& target) {
  return channel::downloadAndVerify(ctx, url, sha256, size, target, executableDownload());
}

Error tick(const Context& ctx, const UpdatePaths& paths, const std::string& channelURL,
           std::int64_t startVersion, ApplyQueue& apply, Logger* logger,
           channel::PollSession* session) {
  // The error text is left empty here: a failing tick only returns its error, and the caller
  // writes the state for it.
  auto state = [&](std::string_view status, std::int64_t version, std::int64_t available,
                   std::string_view detail) {
    writeUpdateState(paths.state, status, version, available, detail, "", logger);
  };
  state("checking", startVersion, 0, "проверка manifest");
  auto manifest = fetchManifest(ctx, channelURL, session);
  if (!manifest) return Error::Wrap("fetch manifest", manifest.error());
  const std::int64_t n = manifest->Version;
  if (n <= 0) return Error::New("invalid manifest: version_int must be > 0");
  if (trimSpace(manifest->PayloadURL).empty()) {
    return Error::New("invalid manifest: payload_url_string empty");
  }
  if (Error e = channel::requireSignedDigest(manifest->PayloadSHA256)) return e;

  std::int64_t applied = readAppliedVersion(paths.applied);
  // The fallback keeps a lost version file from causing a repeat download. With startVersion 7, a
  // file that now reads 0 and a manifest at 7, applied becomes 7 and the check ends as idle.
  if (applied <= 0 && startVersion > 0) applied = startVersion;
  if (applied >= n) {
    state("idle", applied, n, velmorant::format("нет новых версий (applied=%d)", applied));
    return {};
  }
  // A version that did not stay up was rolled back; taking it again would
  // loop through failing self-updates. A higher one is taken as usual.
  const std::int64_t failed = readAppliedVersion(paths.failedVersion);
  // With 9 recorded as failed, manifests at 8 and 9 are refused and 10 goes on. A recorded value
  // of 0 blocks nothing, since n is at least 1 by now.
  if (n <= failed) {
    return errorf("daemon v%d failed to start; keeping v%d until a version above v%d is published",
                  failed, applied, failed);
  }

  if (Error e = mkdirAll(paths.downloads, kDirMode)) return e;
  const std::string target = paths.executable(n);
  state("downloading", applied, n, velmorant::format("скачивание демона v%d", n));
  if (Error e = downloadAndVerify(ctx, manifest->PayloadURL, manifest->PayloadSHA256,
                                  manifest->PayloadSize, target)) {
    return e;
  }
  // A signature does not say which channel a manifest is for: whatever
  // arrived here must at least be a program this system runs, never, say,
  // the web application's archive. The file stays (it verified), so later
  // checks refuse it again without downloading it again.
  if (Error e = platform::checkNativeExecutable(target)) {
    return errorf("refuse daemon payload v%d: %w", n, e);
  }
  state("applying", applied, n, velmorant::format("загружен payload v%d", n));
  // tryPost does not wait, so a full queue ends the check with an error. The applied version file
  // is not touched here, so a later check compares against the same version again.
  if (!apply.tryPost(ApplyRequest{n, target, std::string(trimSpace(manifest->PayloadSHA256))})) {
    return Error::New("update signal queue is full, пропуск запроса");
  }
  // Written once the request is queued; no restart has happened in this function.
  state("restarted", n, n, velmorant::format("готов к применению v%d", n));
  return {};
}

void Run(const Context& ctx, const std::string& root, Queue<Token>& triggers, ApplyQueue& apply,
         Logger* logger, const webservercfg::Config& cfg, const UpdaterSettings& settings) {
  const std::string channelURL = cfg.DaemonUpdates.ChannelURL;
  if (!cfg.DaemonUpdates.Enabled || trimSpace(channelURL).empty()) return;
  Logger& log = logger ? *logger : processLogger();
  const UpdatePaths paths = UpdatePaths::forRoot(root);
  (void)mkdirAll(paths.runtime, kDirMode);
  const std::int64_t startVersion = readAppliedVersion(paths.applied);

  // With the default minimum of 2 s, a PollSeconds of 0 or below gives 2 s, and 60 stays 60 s.
  const Duration poll = std::max<Duration>(std::chrono::seconds(cfg.DaemonUpdates.PollSeconds),
                                           settings.minPollPeriod);
  channel::PollSession ownSession;
  channel::PollSession* session = settings.session ? settings.session : &ownSession;
  auto check = [&] {
    if (Error e = tick(ctx, paths, channelURL, startVersion, apply, &log, session)) {
      writeUpdateState(paths.state, "error", startVersion, 0, e.text(), e.text(), &log);
    }
  };

  // The closures hold references to Run's locals, including the session, so those must outlive
  // this call.
  channel::runChecks(
      ctx, {poll, settings.pollSpread, settings.pollDraw, settings.requestInterval, paths.request},
      triggers, [&] { return consumeUpdateRequest(paths.request, &log); }, check);
}

}  // namespace velmorant::daemonupdate
