// Candidate ranking before a verified download, and the mirror statistics
// file it leaves behind. Ranking: public-disk links last, live sources first
// (faster first), the rest by a CRC-32 score over host name, UTC date,
// dependency key and candidate, which is stable for a machine and a
// dependency through a day. Probes run one after another on the calling
// thread and may block up to their limit each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "core/stop.h"

namespace velmorant::download {

inline constexpr Duration kProbeTimeLimit = std::chrono::seconds(3);
inline constexpr std::size_t kMirrorStatsCap = 200;

struct ProbeResult {
  bool live = false;
  Duration duration{0};  // sending to the answer's head (or failure); 0 when not sent
};

// HEAD with User-Agent "Velmorant installer mirror probe": 200 to 399 and 405
// are live. Public-disk links, unparsable URLs and https URLs on an address
// missing from the gateway host table are not live and cost no request; a
// stopped probe is not live.
ProbeResult probeDownloadCandidate(std::string_view candidate, Duration timeLimit = kProbeTimeLimit,
                                   const StopToken& stop = {});

// What ranking reads from its surroundings; tests replace them.
struct RankingEnv {
  std::function<ProbeResult(const std::string& candidate)>
      probe;  // default: probeDownloadCandidate, stopped with the ranking
  Duration probeTimeLimit = kProbeTimeLimit;                   // of the default probe
  std::function<std::string()> hostName;                       // default: the machine's
  std::function<std::chrono::system_clock::time_point()> now;  // default: the system clock
};

// CRC-32 (IEEE, as ZIP uses) of "host|YYYY-MM-DD|dependencyKey|candidate".
std::uint32_t candidateScore(std::string_view hostName, std::chrono::system_clock::time_point now,
                             std::string_view dependencyKey, std::string_view candidate);

// The candidates in try order. Fewer than two are returned as they are,
// without probing. Once stop is requested no further probe is sent and the
// candidates not yet probed count as not live.
std::vector<std::string> orderDownloadCandidates(const std::vector<std::string>& candidates,
                                                 std::string_view dependencyKey,
                                                 const RankingEnv& env = {},
                                                 const StopToken& stop = {});

// One attempt as the statistics file records it.
struct downloadMirrorStatEntry {
  std::string DependencyKey;
  std::string URL;
  bool OK = false;
  std::int64_t DurationMS = 0;
  std::int64_t Bytes = 0;
  std::string Error;
  std::string AtUTC;
  static constexpr auto jsonFields() {
    using E = downloadMirrorStatEntry;
    return std::make_tuple(json::field("dependency_key_string", &E::DependencyKey),
                           json::field("url_string", &E::URL), json::field("ok_bool", &E::OK),
                           json::field("duration_ms_int", &E::DurationMS),
                           json::field("bytes_int", &E::Bytes),
                           json::field("error_string", &E::Error, json::OmitEmpty),
                           json::field("at_utc_string", &E::AtUTC));
  }
};

struct downloadMirrorStatsFile {
  std::vector<downloadMirrorStatEntry> Entries;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("entries_list", &downloadMirrorStatsFile::Entries));
  }
};

// Appends one entry (keeping the last 200) to the file at statsPath; a blank
// path records nothing. A missing or damaged file starts a new list; no
// failure is reported, since statistics never fail a download.
void recordDownloadMirrorStat(
    std::string_view statsPath, std::string_view dependencyKey, std::string_view candidate, bool ok,
    Duration duration, std::int64_t bytes, std::string_view errorText,
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace velmorant::download
