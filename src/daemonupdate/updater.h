// The daemon updater: the daemon worker that watches the daemon channel and,
// for a version above the applied one, downloads and verifies the new
// executable and hands it to the self-update coordinator through the apply
// queue. It never replaces the executable nor restarts anything itself.
// Every step is reported in runtime/daemon_update_state.json.
//
// Threading: Run owns the calling worker thread until its context is
// cancelled; checks never overlap. The other functions block the calling
// thread (network, disk) and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "channel/poll_session.h"
#include "channel/schedule.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/queue.h"
#include "daemonupdate/apply_request.h"
#include "webservercfg/config.h"

namespace velmorant::daemonupdate {

using namespace std::chrono_literals;

// The daemon channel's manifest.
struct Manifest {
  std::int64_t Version = 0;
  std::string PayloadURL;
  std::string PayloadSHA256;     // any letter case; empty: not checked
  std::int64_t PayloadSize = 0;  // 0 or less: not checked

  static constexpr auto jsonFields() {
    using M = Manifest;
    return std::make_tuple(json::field("version_int", &M::Version),
                           json::field("payload_url_string", &M::PayloadURL),
                           json::field("payload_sha256_string", &M::PayloadSHA256),
                           json::field("payload_size_int", &M::PayloadSize));
  }
};

// The worker's timings; the defaults are the product's.
struct UpdaterSettings {
  // How often the request file is looked for where it cannot be watched
  // (file events notice it at once).
  Duration requestInterval = 2s;
  // Poll periods below this are raised to it.
  Duration minPollPeriod = 2s;
  // Kept between polls: connections, the last verified manifest, hosts left
  // alone. Null: Run keeps its own with the default options, and a lone
  // tick fetches on its own.
  channel::PollSession* session = nullptr;
  // Each poll period varies by up to this fraction either way; pollDraw
  // (uniform in [-1, 1]) replaces the random engine in tests.
  double pollSpread = channel::kPollSpread;
  std::function<double()> pollDraw{};
};

// Every path a check uses, under one install root.
struct UpdatePaths {
  std::string runtime;
  std::string state;          // runtime/daemon_update_state.json
  std::string request;        // runtime/daemon_update_request.json
  std::string applied;        // runtime/applied_daemon_version
  std::string failedVersion;  // runtime/daemon_update_failed_version
  std::string downloads;      // runtime/update_downloads/daemon

  static UpdatePaths forRoot(const std::string& root);
  // downloads/daemon-v<N>.exe
  std::string executable(std::int64_t version) const;
};

// The worker: returns at once when daemon updates are disabled or the channel
// URL is blank, else checks at start, every poll period, at every token of
// triggers and within requestInterval of a request file, until ctx is
// cancelled. The applied version S is read once, before the first check. A
// failed check leaves the state "error". A null logger means the process
// logger.
void Run(const Context& ctx, const std::string& root, Queue<Token>& triggers, ApplyQueue& apply,
         Logger* logger, const webservercfg::Config& cfg, const UpdaterSettings& settings = {});

// One check: hands a verified executable to the coordinator when the
// manifest's version is above the applied one (S when the file holds none),
// unless that version is at or below one that failed to start and was rolled
// back. The error ends the check; the caller writes the error state.
// With a session, the manifest is fetched within it.
Error tick(const Context& ctx, const UpdatePaths& paths, const std::string& channelURL,
           std::int64_t startVersion, ApplyQueue& apply, Logger* logger,
           channel::PollSession* session = nullptr);

// The channel manifest over the candidates of channelURL (body capped).
Result<Manifest> fetchManifest(const Context& ctx, std::string_view channelURL,
                               channel::PollSession* session = nullptr);

// The executable with this updater's words and steps: written 0600, examined
// again before it is put in place by a rename. See channel::downloadAndVerify.
Error downloadAndVerify(const Context& ctx, std::string_view url, std::string_view sha256,
                        std::int64_t size, const std::string& target);

}  // namespace velmorant::daemonupdate
