#include "torrentsync/sync.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "layout/paths.h"
#include "layout/retention.h"
#include "torrentsync/client.h"
#include "torrentsync/manifest.h"
#include "torrentsync/state.h"

namespace velmorant::torrentsync {

namespace {

ClientOptions clientOptions(const webservercfg::TorrentConfig& cfg, const std::string& dataDir,
                            const SyncSettings& settings, Logger& log) {
  ClientOptions o;
  o.listenPort = cfg.ListenPort;
  o.noDHT = cfg.NoDHT;
  o.dataDir = dataDir;
  o.peerRetry = settings.peerRetry;
  o.alertQueueSize = settings.alertQueueSize;
  for (const std::string& peer : cfg.BootstrapPeers.value_or(std::vector<std::string>{})) {
    auto resolved = resolvePeerAddress(peer);
    if (!resolved) {
      log.printf("torrentsync: bootstrap peer %q: %v", peer, resolved.error());
      continue;
    }
    o.bootstrapPeers.insert(o.bootstrapPeers.end(), resolved->begin(), resolved->end());
  }
  return o;
}

// The state's words for a port the client could not listen on.
std::string listenFailureText(const webservercfg::TorrentConfig& cfg, const Error& e) {
  return velmorant::format("порт %d не принимает входящие соединения: %v", cfg.ListenPort, e);
}

// Downloads the version's torrent into downloadDir; the client is closed
// (files, sockets, port) before this returns, whatever the outcome. A port
// it could not listen on is logged and answered in listenNote. The manifest's
// files are handed to `early` as they complete (their paths below
// downloadDir begin with webName, the torrent's name).
Error fetchVersion(const Context& ctx, const ChannelManifest& manifest,
                   const std::string& downloadDir, Logger& log,
                   const webservercfg::TorrentConfig& cfg, const SyncSettings& settings,
                   std::string& listenNote, const std::string& webName, EarlyDigests& early) {
  auto client = Client::open(clientOptions(cfg, downloadDir, settings, log));
  if (!client) return errorf("torrent client: %w", client.error());
  if (const Error& e = (*client)->listenFailure()) {
    log.printf("torrentsync: listen: %v", e);
    listenNote = listenFailureText(cfg, e);
  }
  // Listed files are hashed as they complete, while the rest downloads.
  std::unordered_set<std::string> listed;
  for (const ManifestFile& f : manifest.Files) listed.insert(joinPath(webName, f.Path));
  return (*client)->fetch(ctx, manifest.Magnet, settings.stallLimit,
                          [&](const std::string& path) {
                            if (listed.count(path)) early.add(path);
                          });
}

// poll_seconds as a period between the settings' bounds; seconds beyond
// what a duration holds are the upper bound, not an overflow.
Duration pollPeriod(std::int64_t seconds, const SyncSettings& settings) {
  const auto maxSeconds = std::chrono::duration_cast<std::chrono::seconds>(settings.maxPollPeriod);
  if (seconds >= maxSeconds.count()) return settings.maxPollPeriod;
  return std::max<Duration>(std::chrono::seconds(seconds), settings.minPollPeriod);
}

}  // namespace

Error tick(const Context& ctx, const TickPaths& paths, RestartRequestQueue& restartRequests,
           Logger& log, const webservercfg::TorrentConfig& cfg, const SyncSettings& settings) {
  auto text = readFile(paths.channelFile);
  if (!text) return text.error().isNotExist() ? Error() : text.error();
  ChannelManifest manifest;
  if (Error e = json::decode(*text, manifest)) return e;
  if (manifest.Version <= 0 || manifest.Magnet.empty()) return {};
  const std::int64_t applied = readAppliedVersion(paths.appliedPath);
  if (applied >= manifest.Version) return {};

  const std::string incoming = joinPath(paths.webDir, ".sync", "incoming");
  const std::string downloadDir = joinPath(incoming, velmorant::format("v%d", manifest.Version));
  if (Error e = removeAll(downloadDir)) return e;
  if (Error e = mkdirAll(downloadDir, kDirMode)) return e;
  const std::string webName = baseName(cleanPath(paths.webDir));
  EarlyDigests early(downloadDir);
  std::string listenNote;
  if (Error e =
          fetchVersion(ctx, manifest, downloadDir, log, cfg, settings, listenNote, webName, early)) {
    return listenNote.empty() ? e : errorf("%w (%s)", e, listenNote);
  }
  early.finish();

  const std::string contentDir = joinPath(downloadDir, webName);
  if (Error e = VerifyManifest(contentDir, manifest.Files, &early)) {
    return errorf("verify: %w", e);
  }
  // The web application keeps running while its files are replaced.
  if (Error e = CopyTree(contentDir, paths.webDir, manifest.Files)) return e;
  if (Error e = writeAppliedVersion(paths.appliedPath, manifest.Version)) return e;
  const std::string detail = velmorant::format("применена версия канала %d", manifest.Version);
  writeSyncState(paths.statePath, "ok", manifest.Version, "",
                 listenNote.empty() ? detail : detail + "; " + listenNote);
  log.print("torrentsync: " + detail);
  // The downloads of this version and the one before stay; older ones, and
  // those of versions that never made it, go.
  layout::pruneVersionEntries(incoming, "v", "", {manifest.Version, applied}, [&](const Error& e) {
    log.printf("torrentsync: remove old download: %v", e);
  });
  // Waits while the queue is full, but only as long as the daemon runs: the
  // coordinator that drains it stops with the daemon.
  (void)restartRequests.post(ctx, Token{});
  return {};
}

void Run(const Context& ctx, const std::string& root, RestartRequestQueue& restartRequests,
         Logger& log, const webservercfg::Config& cfg, const SyncSettings& settings) {
  if (!cfg.Torrent.Enabled) return;
  (void)mkdirAll(layout::runtimeDir(root), kDirMode);
  const TickPaths paths{
      layout::webserverDir(root),
      layout::runtimeFile(root, cfg.Torrent.ChannelFile),
      layout::runtimeFile(root, layout::kAppliedChannelVersionFile),
      layout::runtimeFile(root, layout::kSyncStateFile),
  };
  const Duration period = pollPeriod(cfg.Torrent.PollSeconds, settings);
  for (;;) {
    if (Error e = tick(ctx, paths, restartRequests, log, cfg.Torrent, settings)) {
      writeSyncState(paths.statePath, "error", 0, e.text(), e.text());
    }
    if (!ctx.sleepFor(period)) return;
  }
}

void SeedExisting(const Context& ctx, const std::string& root, Logger& log,
                  const webservercfg::Config& cfg, const SyncSettings& settings) {
  if (!cfg.Torrent.Enabled || !cfg.Torrent.Seed) return;
  const std::string webDir = layout::webserverDir(root);
  const std::string metainfoPath = joinPath(webDir, cfg.Torrent.TorrentFile);
  if (!statPath(metainfoPath)) {
    log.printf("torrentsync: нет файла для сида %s", metainfoPath);
    return;
  }
  auto metainfo = Metainfo::load(metainfoPath);
  if (!metainfo) {
    log.printf("torrentsync: metainfo: %v", metainfo.error());
    return;
  }
  // Storage rooted at the install root: the torrent named WEBSERVER maps onto
  // the live web application directory.
  auto client = Client::open(clientOptions(cfg.Torrent, cleanPath(root), settings, log));
  if (!client) {
    log.printf("torrentsync: seed client: %v", client.error());
    return;
  }
  // Any other name would serve another part of the install root (the
  // install record, the logs) to whoever asks.
  const std::string webName = baseName(webDir);
  if (metainfo->name() != webName) {
    log.printf("torrentsync: spec: %v",
               errorf("torrent name %q is not %q", metainfo->name(), webName));
    return;
  }
  if (const Error& e = (*client)->listenFailure()) {
    // Peers cannot connect; seeding goes on towards the bootstrap peers,
    // which we contact ourselves.
    log.printf("torrentsync: listen: %v", e);
    writeSyncState(layout::runtimeFile(root, layout::kSyncStateFile), "seeding", 0, e.text(),
                   listenFailureText(cfg.Torrent, e));
  }
  if (Error e = (*client)->startSeeding(*metainfo)) {
    log.printf("torrentsync: add torrent: %v", e);
    return;
  }
  log.printf("torrentsync: сидирование %s", metainfoPath);
  (*client)->serve(ctx);
}

}  // namespace velmorant::torrentsync
