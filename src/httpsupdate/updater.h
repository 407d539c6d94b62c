// The payload updater: the daemon worker that keeps WEBSERVER and the
// browser extension directory at the newest payload version of an HTTPS
// update channel, reporting every step in runtime/update_state.json. It never
// restarts the web application itself (it posts a restart request) and
// touches WEBSERVER only inside a maintenance action the supervisor runs
// while the web application is stopped.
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
#include "httpsupdate/apply.h"
#include "webservercfg/config.h"

namespace velmorant::httpsupdate {

using namespace std::chrono_literals;

// The payload channel's manifest.
struct HTTPSManifest {
  std::int64_t Version = 0;
  std::string PayloadURL;
  std::string PayloadSHA256;        // any letter case; empty: not checked
  std::int64_t PayloadSize = 0;     // 0 or less: not checked
  std::string ExtensionVersion;     // empty: not checked
  std::int64_t ExtensionBuild = 0;  // 0 or less: not checked

  static constexpr auto jsonFields() {
    using M = HTTPSManifest;
    return std::make_tuple(json::field("version_int", &M::Version),
                           json::field("payload_url_string", &M::PayloadURL),
                           json::field("payload_sha256_string", &M::PayloadSHA256),
                           json::field("payload_size_int", &M::PayloadSize),
                           json::field("extension_version_string", &M::ExtensionVersion),
                           json::field("extension_build_int", &M::ExtensionBuild));
  }
};

// One state as written to update_state.json (for observers).
struct StateEvent {
  std::string status;
  std::int64_t version = 0;
  std::int64_t available = 0;
  std::string detail;
  std::string error;
};

// The worker's timings and where a check gets its data from; the defaults
// are the product's, tests shorten the timings and replace the sources.
struct UpdaterSettings {
  // How often the request file is looked for where it cannot be watched
  // (file events notice it at once).
  Duration requestInterval = 2s;
  // Poll periods below this are raised to it.
  Duration minPollPeriod = 2s;
  // The manifest of a channel URL; empty: fetchManifest.
  std::function<Result<HTTPSManifest>(const Context&, const std::string& channelURL)> fetch;
  // The manifest's archive into target; empty: downloadAndVerify.
  std::function<Error(const Context&, const HTTPSManifest&, const std::string& target)> download;
  // Sees every state after it was written; called on the checking thread.
  std::function<void(const StateEvent&)> onState;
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
  std::string root;
  std::string runtime;
  std::string state;             // runtime/update_state.json
  std::string request;           // runtime/update_request.json
  std::string appliedPayload;    // runtime/applied_https_update_version
  std::string appliedExtension;  // runtime/applied_extension_payload_version
  std::string downloads;         // runtime/update_downloads
  std::string staging;           // runtime/update_staging
  std::string webserver;         // WEBSERVER
  std::string extension;         // browser_extension_submitter

  static UpdatePaths forRoot(const std::string& root);
  // runtime/update_downloads/v<N>/webserver_payload.zip
  std::string archive(std::int64_t version) const;
  std::string downloadDir(std::int64_t version) const;
};

// The worker: returns at once when updates are disabled, else checks at
// start, every poll period, at every token of triggers and within
// requestInterval of a request file, until ctx is cancelled. A failed check
// leaves the state "error". A null logger means the process logger.
void Run(const Context& ctx, const std::string& root, Queue<Token>& restartRequests,
         Queue<Token>& triggers, const MaintenanceRunner& runner, Logger* logger,
         const webservercfg::Config& cfg, const UpdaterSettings& settings = {});

// One check against the channel at channelURL: update when the manifest's
// version is above the applied one, otherwise check (and repair) the
// extension. The error ends the check; the caller writes the error state.
Error tick(const Context& ctx, const UpdatePaths& paths, const std::string& channelURL,
           Queue<Token>& restartRequests, const MaintenanceRunner& runner, Logger* logger,
           const UpdaterSettings& settings = {});

// The channel manifest over the candidates of channelURL (body capped),
// within session when there is one.
Result<HTTPSManifest> fetchManifest(const Context& ctx, std::string_view channelURL,
                                    channel::PollSession* session = nullptr);

// The payload archive with this updater's words and steps (the target's
// directory made with ensureDirectory, put in place by replacePayloadFile):
// see channel::downloadAndVerify / downloadAndVerifyOnce.
Error downloadAndVerify(const Context& ctx, std::string_view url, std::string_view sha256,
                        std::int64_t size, const std::string& target);
Error downloadAndVerifyOnce(const Context& ctx, std::string_view url, std::string_view sha256,
                            std::int64_t size, const std::string& target);
bool payloadFileMatches(const std::string& path, std::string_view sha256, std::int64_t size);
Result<std::string> fileSHA256(const std::string& path);

// Deletes the target (absence is fine; else "remove stale payload %s: %w")
// and renames the temporary file onto it ("install payload %s: %w").
Error replacePayloadFile(const std::string& tmp, const std::string& target);

// Posts one restart request without waiting; a full queue is logged
// ("httpsupdate: restart signal skipped (channel full)") and ignored.
void signalRestart(Queue<Token>& restartRequests, Logger* logger);

// Writes a state through writeUpdateState and shows it to the observer.
void reportState(const UpdatePaths& paths, const UpdaterSettings& settings, Logger* logger,
                 const StateEvent& state);

}  // namespace velmorant::httpsupdate
