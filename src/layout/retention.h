// What the install root keeps over months: per-version folders and files
// down to the current and the previous version, and no leftovers of
// interrupted writes. Any thread; each call blocks on the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmorant::layout {

// The folder of the updaters' downloads: runtime/update_downloads (payload
// versions in v<N>, daemon executables in daemon/).
std::string updateDownloadsDir(std::string_view root);

// N of a name "<prefix>N<suffix>" as the updaters write it: decimal, no
// leading zero, above 0. nullopt for any other name.
std::optional<std::int64_t> versionInName(std::string_view name, std::string_view prefix,
                                          std::string_view suffix = {});

// Removes every entry of dir (file or whole folder) named "<prefix>N<suffix>"
// whose N is not in keep; other names stay. A missing dir is fine. Each
// failure goes to onError and the rest goes on.
void pruneVersionEntries(const std::string& dir, std::string_view prefix, std::string_view suffix,
                         const std::set<std::int64_t>& keep,
                         const std::function<void(const Error&)>& onError = {});

// Removes leftover temporary files (*.tmp, *.part) whose last change is older
// than maxAge, only where this program writes them: the runtime folder, the
// update downloads and the dependency cache (with their subfolders), the
// folder of the daemon executable, and the durable-write leftovers of
// install.json and WEBSERVER/webserver.json. Staged payloads, WEBSERVER's
// other content and anything reached through a symbolic link are never
// looked at. Returns how many files went; failures go to onError.
int removeStaleTemporaries(const std::string& root, std::chrono::seconds maxAge,
                           const std::function<void(const Error&)>& onError = {});

}  // namespace velmorant::layout
