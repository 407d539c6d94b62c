// The payload updater's state document, applied versions, request file and
// start-up baseline. Any thread; may block on file I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/log.h"
#include "webservercfg/config.h"

namespace velmorant::httpsupdate {

// Writes update_state.json; the available version stored is never below the
// version given. Failures are logged when a logger is given, else silent.
void writeUpdateState(const std::string& path, std::string_view status, std::int64_t version,
                      std::int64_t available, std::string_view detail, std::string_view errorText,
                      Logger* logger);

Error writeAppliedVersion(const std::string& path, std::int64_t version);
std::int64_t readAppliedVersion(const std::string& path);

// True when update_request.json was there (it is deleted).
bool consumeUpdateRequest(const std::string& path, Logger* logger);

// The first state of update_state.json at daemon start.
void WriteUpdateStateBaseline(const std::string& root, bool configLoaded,
                              const webservercfg::Config& cfg);

}  // namespace velmorant::httpsupdate
