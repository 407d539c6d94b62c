#include "httpsupdate/updater.h"

#include <algorithm>
#include <set>

#include "channel/channel.h"
#include "channel/schedule.h"
#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "core/text.h"
#include "httpsupdate/extension.h"
#include "httpsupdate/state.h"
#include "layout/paths.h"
#include "layout/retention.h"

namespace velmorant::httpsupdate {

namespace {

const channel::VerifiedDownload& payloadDownload() {
  static const channel::VerifiedDownload how = [] {
    channel::VerifiedDownload h;
    h.allFailed = "download payload failed: %s";
    h.streamAndClose = "%w; cleanup: %v";
    h.digestMismatch = "payload sha256 mismatch";
    h.makeDirectory = [](const std::string& dir) { return ensureDirectory(dir); };
    h.putInPlace = replacePayloadFile;
    return h;
  }();
  return how;
}

// Keeps the download and staging folders of the versions in keep and removes
// those of every other version; folders of other kinds (the daemon updater's
// downloads) are not ours and stay.
void pruneVersionFolders(const UpdatePaths& paths, const std::set<std::int64_t>& keep,
                         Logger& log) {
  auto report = [&](const Error& e) {
    log.printf("httpsupdate: remove old payload folder: %v", e);
  };
  layout::pruneVersionEntries(paths.downloads, "v", "", keep, report);
  layout::pruneVersionEntries(paths.staging, "v", "", keep, report);
  layout::pruneVersionEntries(paths.staging, "extension-repair-v", "", keep, report);
}

class Checker {
 public:
  Checker(const Context& ctx, const UpdatePaths& paths, std::string channelURL,
          Queue<Token>& restartRequests, const MaintenanceRunner& runner, Logger& log,
          const UpdaterSettings& settings)
      : ctx_(ctx),
        paths_(paths),
        channelURL_(std::move(channelURL)),
        restart_(restartRequests),
        runner_(runner),
        log_(log),
        settings_(settings) {}

  Error check() {
    const std::int64_t applied = readAppliedVersion(paths_.appliedPayload);
    state("checking", applied, 0, "проверка manifest");
    auto manifest = settings_.fetch ? settings_.fetch(ctx_, channelURL_)
                                    : fetchManifest(ctx_, channelURL_, settings_.session);
    if (!manifest) return errorf("fetch manifest: %w", manifest.error());
    const std::int64_t n = manifest->Version;
    if (n <= 0) return Error::New("invalid manifest: version_int must be > 0");
    if (trimSpace(manifest->PayloadURL).empty()) {
      return Error::New("invalid manifest: payload_url_string empty");
    }
    if (Error e = channel::requireSignedDigest(manifest->PayloadSHA256)) return e;
    if (applied < n) return update(applied, *manifest);

    auto repaired =
        ensureExtensionPayloadApplied(ctx_, paths_, applied, *manifest, &log_, settings_);
    if (!repaired) return repaired.error();
    if (*repaired) {
      state("idle", applied, n,
            velmorant::format("browser_extension_submitter приведен к payload v%d", n));
    } else {
      state("idle", applied, n, velmorant::format("нет новых версий (applied=%d)", applied));
    }
    return {};
  }

 private:
  Error update(std::int64_t applied, const HTTPSManifest& manifest) {
    const std::int64_t n = manifest.Version;
    const std::string staging = joinPath(paths_.staging, velmorant::format("v%d", n));
    (void)removeAll(staging);
    if (Error e = ensureDirectory(paths_.downloadDir(n), paths_.runtime)) return e;
    if (Error e = ensureDirectory(staging, paths_.runtime)) return e;

    state("downloading", applied, n, velmorant::format("скачивание payload v%d", n));
    const std::string archive = paths_.archive(n);
    Error fetched = settings_.download
                        ? settings_.download(ctx_, manifest, archive)
                        : downloadAndVerify(ctx_, manifest.PayloadURL, manifest.PayloadSHA256,
                                            manifest.PayloadSize, archive);
    if (fetched) return fetched;

    state("applying", applied, n, velmorant::format("распаковка payload v%d", n));
    if (Error e = extractPayload(archive, staging)) return e;
    const std::string stagedWeb = joinPath(staging, kWebserverRoot);
    const std::string stagedExt = joinPath(staging, kExtensionRoot);
    if (Error e = requireDirectory(stagedWeb, kWebserverRootLabel)) return e;
    if (Error e = requireDirectory(stagedExt, kExtensionRootLabel)) return e;
    if (Error e = verifyExtensionPayloadMatchesManifest(stagedExt, manifest)) return e;

    state("applying", applied, n,
          velmorant::format("применение browser_extension_submitter v%d", n));
    if (Error e = replaceDirectoryPayload(stagedExt, paths_.extension)) return e;
    if (Error e = verifyExtensionPayloadMatchesManifest(paths_.extension, manifest)) return e;
    if (Error e = writeAppliedVersion(paths_.appliedExtension, n)) return e;

    state("applying", applied, n,
          velmorant::format("остановка webserver и применение WEBSERVER payload v%d", n));
    if (Error e = applyPayloadWithStoppedWebserver(stagedWeb, paths_.webserver, ctx_, paths_.root,
                                                   &log_, runner_)) {
      return e;
    }
    if (Error e = writeAppliedVersion(paths_.appliedPayload, n)) return e;
    state("restarted", n, n, velmorant::format("применена версия %d, restart", n));
    signalRestart(restart_, &log_);
    // The archive and staging of N and of the version before it stay, so a
    // repeated attempt and an extension repair still find theirs.
    pruneVersionFolders(paths_, {n, applied}, log_);
    return {};
  }

  void state(std::string_view status, std::int64_t version, std::int64_t available,
             std::string detail) {
    reportState(paths_, settings_, &log_,
                {std::string(status), version, available, std::move(detail), {}});
  }

  const Context& ctx_;
  const UpdatePaths& paths_;
  const std::string channelURL_;
  Queue<Token>& restart_;
  const MaintenanceRunner& runner_;
  Logger& log_;
  const UpdaterSettings& settings_;
};

}  // namespace

UpdatePaths UpdatePaths::forRoot(const std::string& root) {
  UpdatePaths p;
  p.root = root;
  p.runtime = layout::runtimeDir(root);
  p.state = layout::runtimeFile(root, layout::kUpdateStateFile);
  p.request = layout::runtimeFile(root, layout::kUpdateRequestFile);
  p.appliedPayload = layout::runtimeFile(root, layout::kAppliedHTTPSUpdateVersionFile);
  p.appliedExtension = layout::runtimeFile(root, layout::kAppliedExtensionVersionFile);
  p.downloads = layout::updateDownloadsDir(root);
  p.staging = layout::runtimeFile(root, "update_staging");
  p.webserver = layout::webserverDir(root);
  p.extension = layout::extensionDir(root);
  return p;
}

std::string UpdatePaths::downloadDir(std::int64_t version) const {
  return joinPath(downloads, velmorant::format("v%d", version));
}

std::string UpdatePaths::archive(std::int64_t version) const {
  return joinPath(downloadDir(version), "webserver_payload.zip");
}

void reportState(const UpdatePaths& paths, const UpdaterSettings& settings, Logger* logger,
                 const StateEvent& state) {
  writeUpdateState(paths.state, state.status, state.version, state.available, state.detail,
                   state.error, logger);
  if (settings.onState) settings.onState(state);
}

Result<HTTPSManifest> fetchManifest(const Context& ctx, std::string_view channelURL,
                                    channel::PollSession* session) {
  channel::ManifestFetch how;
  how.session = session;
  return channel::fetchManifest<HTTPSManifest>(ctx, channelURL, how);
}

Error downloadAndVerify(const Context& ctx, std::string_view url, std::string_view sha256,
                        std::int64_t size, const std::string& target) {
  return channel::downloadAndVerify(ctx, url, sha256, size, target, payloadDownload());
}

Error downloadAndVerifyOnce(const Context& ctx, std::string_view url, std::string_view sha256,
                            std::int64_t size, const std::string& target) {
  return channel::downloadAndVerifyOnce(ctx, url, sha256, size, target, payloadDownload());
}

bool payloadFileMatches(const std::string& path, std::string_view sha256, std::int64_t size) {
  return channel::payloadFileMatches(path, sha256, size);
}

Result<std::string> fileSHA256(const std::string& path) { return channel::fileSHA256(path); }

Error replacePayloadFile(const std::string& tmp, const std::string& target) {
  if (Error e = removePath(target); e && !e.isNotExist()) {
    return errorf("remove stale payload %s: %w", target, e);
  }
  if (Error e = renamePath(tmp, target)) return errorf("install payload %s: %w", target, e);
  return {};
}

void signalRestart(Queue<Token>& restartRequests, Logger* logger) {
  if (restartRequests.tryPost(Token{})) return;
  (logger ? *logger : processLogger()).print("httpsupdate: restart signal skipped (channel full)");
}

Error tick(const Context& ctx, const UpdatePaths& paths, const std::string& channelURL,
           Queue<Token>& restartRequests, const MaintenanceRunner& runner, Logger* logger,
           const UpdaterSettings& settings) {
  Logger& log = logger ? *logger : processLogger();
  return Checker(ctx, paths, channelURL, restartRequests, runner, log, settings).check();
}

void Run(const Context& ctx, const std::string& root, Queue<Token>& restartRequests,
         Queue<Token>& triggers, const MaintenanceRunner& runner, Logger* logger,
         const webservercfg::Config& cfg, const UpdaterSettings& given) {
  if (!cfg.Updates.Enabled) return;
  channel::PollSession ownSession;
  UpdaterSettings settings = given;
  if (!settings.session) settings.session = &ownSession;
  Logger& log = logger ? *logger : processLogger();
  const UpdatePaths paths = UpdatePaths::forRoot(root);
  (void)mkdirAll(paths.runtime, kDirMode);
  const std::string channelURL = cfg.Updates.ChannelURL;

  Duration poll = std::chrono::seconds(cfg.Updates.PollSeconds);
  poll = std::max(poll, settings.minPollPeriod);
  auto check = [&] {
    if (Error e = tick(ctx, paths, channelURL, restartRequests, runner, &log, settings)) {
      const std::int64_t applied = readAppliedVersion(paths.appliedPayload);
      reportState(paths, settings, &log, {"error", applied, 0, e.text(), e.text()});
    }
  };

  channel::runChecks(
      ctx, {poll, settings.pollSpread, settings.pollDraw, settings.requestInterval, paths.request},
      triggers, [&] { return consumeUpdateRequest(paths.request, &log); }, check);
}

}  // namespace velmorant::httpsupdate
