// The torrent sync's state document, applied channel version and start-up
// baseline. Any thread; may block on file I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webservercfg/config.h"

namespace velmorant::torrentsync {

// Writes sync_state.json; version, detail and error are left out when empty.
// Never logs.
void writeSyncState(const std::string& path, std::string_view status, std::int64_t version,
                    std::string_view errorText, std::string_view detail);

Error writeAppliedVersion(const std::string& path, std::int64_t version);
std::int64_t readAppliedVersion(const std::string& path);

// The first state of sync_state.json at daemon start.
void WriteSyncStateBaseline(const std::string& root, bool configLoaded,
                            const webservercfg::Config& cfg);

}  // namespace velmorant::torrentsync
