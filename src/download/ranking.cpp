#include "download/ranking.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>

#include "core/files.h"
#include "core/path.h"
#include "core/stop.h"
#include "core/text.h"
#include "download/mirrors.h"
#include "download/public_disk.h"
#include "net/http.h"
#include "net/url.h"

namespace velmorant::download {

namespace {

std::string machineHostName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string utcDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return velmorant::format("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::uint32_t crc32IEEE(std::string_view s) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
  return static_cast<std::uint32_t>(crc);
}

struct rankedCandidate {
  std::string value;
  bool yandex = false;
  bool live = false;
  Duration duration{0};
  std::uint32_t score = 0;
};

}  // namespace

ProbeResult probeDownloadCandidate(std::string_view candidate, Duration timeLimit,
                                   const StopToken& stop) {
  if (isYandexPublicCandidate(candidate)) return {};
  auto u = net::parseURL(candidate);
  if (!u) return {};
  net::Client client;
  client.timeout = timeLimit;
  DirectAddressRoute route = directAddressRoute(*u);
  if (route.isAddress) {
    if (route.hostName.empty()) return {};
    client.serverName = route.hostName;
  }
  net::Request req;
  req.method = "HEAD";
  req.url = std::string(candidate);
  req.headers.push_back({"User-Agent", "Velmorant installer mirror probe"});
  auto start = std::chrono::steady_clock::now();
  auto resp = client.send(req, {}, stop);
  ProbeResult r;
  r.duration = std::chrono::steady_clock::now() - start;
  if (!resp) return r;
  int code = resp->statusCode;
  r.live = code == 405 || (code >= 200 && code <= 399);
  return r;
}

std::uint32_t candidateScore(std::string_view hostName, std::chrono::system_clock::time_point now,
                             std::string_view dependencyKey, std::string_view candidate) {
  std::string key(hostName);
  key += '|';
  key += utcDate(now);
  key += '|';
  key += dependencyKey;
  key += '|';
  key += candidate;
  return crc32IEEE(key);
}

std::vector<std::string> orderDownloadCandidates(const std::vector<std::string>& candidates,
                                                 std::string_view dependencyKey,
                                                 const RankingEnv& env, const StopToken& stop) {
  if (candidates.size() < 2) return candidates;
  std::string host = env.hostName ? env.hostName() : machineHostName();
  auto now = env.now ? env.now() : std::chrono::system_clock::now();
  std::vector<rankedCandidate> ranked;
  ranked.reserve(candidates.size());
  for (const auto& c : candidates) {
    rankedCandidate r;
    r.value = c;
    r.yandex = isYandexPublicCandidate(c);
    ProbeResult p;
    if (!stop.stopRequested()) {
      p = env.probe ? env.probe(c) : probeDownloadCandidate(c, env.probeTimeLimit, stop);
    }
    r.live = p.live;
    r.duration = p.duration;
    r.score = candidateScore(host, now, dependencyKey, c);
    ranked.push_back(std::move(r));
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const rankedCandidate& a, const rankedCandidate& b) {
                     if (a.yandex != b.yandex) return !a.yandex;
                     if (a.live != b.live) return a.live;
                     if (a.live && b.live && a.duration != b.duration) {
                       return a.duration < b.duration;
                     }
                     return a.score < b.score;
                   });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.value));
  return out;
}

void recordDownloadMirrorStat(std::string_view statsPath, std::string_view dependencyKey,
                              std::string_view candidate, bool ok, Duration duration,
                              std::int64_t bytes, std::string_view errorText,
                              std::chrono::system_clock::time_point at) {
  if (trimSpace(statsPath).empty()) return;
  std::string path(statsPath);
  downloadMirrorStatsFile doc;
  // A missing or damaged file starts over; whatever decoded is kept.
  if (auto text = readFile(path); text && !text->empty()) (void)json::decode(*text, doc);
  downloadMirrorStatEntry entry;
  entry.DependencyKey = std::string(dependencyKey);
  entry.URL = std::string(candidate);
  entry.OK = ok;
  entry.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  entry.Bytes = bytes;
  entry.Error = std::string(errorText);
  entry.AtUTC = formatRFC3339UTC(at);
  doc.Entries.push_back(std::move(entry));
  if (doc.Entries.size() > kMirrorStatsCap) {
    doc.Entries.erase(doc.Entries.begin(),
                      doc.Entries.end() - static_cast<std::ptrdiff_t>(kMirrorStatsCap));
  }
  (void)mkdirAll(dirName(path));
  // Replaced whole, so that a crash or a second writer never leaves a torn file.
  (void)writeFileDurably(path, json::encode(doc));
}

}  // namespace velmorant::download
