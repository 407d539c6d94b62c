// The torrent channel sync and the seeding of the web application files.
// Run and SeedExisting each block their own worker thread for the daemon's
// lifetime; tick blocks the calling thread for one poll.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/queue.h"
#include "webservercfg/config.h"

namespace velmorant::torrentsync {

using RestartRequestQueue = Queue<Token>;

struct SyncSettings {
  // The poll period is poll_seconds, never under the minimum nor over the
  // maximum (a day: a larger number of seconds would not even fit a
  // duration).
  Duration minPollPeriod = std::chrono::seconds(2);
  Duration maxPollPeriod = std::chrono::hours(24);
  // A fetch that gets neither the torrent's info nor a newly verified piece
  // for this long fails, and the next poll starts afresh.
  Duration stallLimit = std::chrono::minutes(10);
  // Bootstrap peers are contacted again this often while a torrent runs.
  Duration peerRetry = std::chrono::seconds(5);
  // The client's alert queue; alerts beyond it are dropped.
  int alertQueueSize = 2000;
};

// Everything one poll needs besides the context.
struct TickPaths {
  std::string webDir;       // WEBSERVER
  std::string channelFile;  // runtime/<channel_file>
  std::string appliedPath;  // runtime/applied_channel_version
  std::string statePath;    // runtime/sync_state.json
};

// One poll: reads the channel manifest and, for a version above the applied
// one, fetches its torrent into WEBSERVER/.sync/incoming/v<version>,
// verifies the listed files, copies them into WEBSERVER, records the
// version, writes the "ok" state (its detail also names a port the client
// could not listen on, which is logged) and posts one restart request (waiting for
// room only while ctx runs). Of the folders in WEBSERVER/.sync/incoming, only
// this version's and the previously applied one's stay after that. A missing channel file, a
// version not above the applied one, or one without a magnet is no error and changes nothing.
Error tick(const Context& ctx, const TickPaths& paths, RestartRequestQueue& restartRequests,
           Logger& log, const webservercfg::TorrentConfig& cfg, const SyncSettings& settings = {});

// The sync loop: a poll at once and then every period, each failure written
// as the "error" state; returns when ctx is cancelled. Does nothing when
// torrent.enabled is false.
void Run(const Context& ctx, const std::string& root, RestartRequestQueue& restartRequests,
         Logger& log, const webservercfg::Config& cfg, const SyncSettings& settings = {});

// Serves WEBSERVER from the metainfo file WEBSERVER/<torrent_file> until ctx
// is cancelled; a failure to start is logged and ends it. A port it cannot
// listen on is logged and written into the "seeding" state (error and
// detail); it serves on through the peers it contacts. Does nothing unless
// torrent.enabled and torrent.seed are both true.
void SeedExisting(const Context& ctx, const std::string& root, Logger& log,
                  const webservercfg::Config& cfg, const SyncSettings& settings = {});

}  // namespace velmorant::torrentsync
