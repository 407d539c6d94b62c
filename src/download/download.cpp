#include "download/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "download/mirrors.h"
#include "download/public_disk.h"
#include "download/hashing_writer.h"
#include "download/sha256.h"
#include "net/http.h"
#include "net/url.h"

namespace velmorant::download {

namespace {

// The partial file of one attempt: closed and removed on every way out
// unless it was renamed into place.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  ~PartialFile() {
    (void)fd_.close();
    if (created_) ::unlink(path_.c_str());
  }

  Error create() {
    ::unlink(path_.c_str());
    auto fd = openFile(path_, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return fd.error();
    fd_ = std::move(*fd);
    created_ = true;
    return {};
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  Error close() { return fd_.close(path_); }
  // Renamed over dest: the old file stays readable until the new one is in
  // place. Not flushed to disk: a torn file after a power loss fails its
  // digest check at the next use and is fetched again.
  Error moveTo(const std::string& dest) {
    Error e = renamePath(path_, dest);
    if (!e) created_ = false;
    return e;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool created_ = false;
};

}  // namespace

std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : list) {
    std::string t = trimmed(s);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> candidateHosts(const std::vector<std::string>& candidates) {
  std::vector<std::string> hosts;
  for (const auto& candidate : candidates) {
    auto url = net::parseURL(candidate);
    if (!url || url->hostname().empty()) continue;
    std::string host = url->hostname();
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  return hosts;
}

Result<bool> fileMatchesSHA256(const std::string& path, std::string_view sha256) {
  if (trimSpace(sha256).empty()) return false;
  auto digest = fileSHA256(path);
  if (!digest) {
    if (digest.error().isNotExist()) return false;
    return digest.error();
  }
  return equalFoldASCII(*digest, sha256);
}

namespace {

// One attempt; `answered` tells whether a server sent a response head.
Error attemptOnce(const Context& ctx, const std::string& dest, std::string_view candidate,
                  std::string_view sha256, const ProgressFn& progress,
                  const DownloadSettings& settings, bool& answered) {
  const std::string_view want = trimSpace(sha256);
  std::string url(candidate);
  if (std::string key = yandexPublicKeyFromCandidate(candidate); !key.empty()) {
    auto resolved = resolveYandexPublicDownloadURL(key, kYandexResolveTimeLimit, ctx.token());
    if (!resolved) return resolved.error();
    url = std::move(*resolved);
  }
  auto parsed = net::parseURL(url);
  if (!parsed) return parsed.error();
  net::Client client;
  client.timeout = settings.attemptTimeLimit;
  client.stall = settings.stall;
  DirectAddressRoute route = directAddressRoute(*parsed);
  if (route.isAddress) {
    if (route.hostName.empty()) {
      return errorf("no TLS host mapping for IP download URL %s", net::redactURL(candidate));
    }
    client.serverName = route.hostName;
  }
  net::Request req;
  req.url = url;
  req.headers.push_back({"User-Agent", std::string(kInstallerUserAgent)});

  PartialFile part(dest + ".part");
  std::unique_ptr<HashingFileWriter> writer;
  std::int64_t received = 0;
  std::int64_t declared = -1;

  net::ResponseHandler handler;
  handler.onHead = [&](const net::Response& head) -> Error {
    answered = true;
    if (head.statusCode != 200) {
      return errorf("GET %s: %s", net::redactURL(candidate), head.status);
    }
    declared = head.contentLength;
    if (Error e = mkdirAll(dirName(dest))) return e;
    if (Error e = part.create()) return e;
    writer = std::make_unique<HashingFileWriter>(part.fd(), part.path());
    return {};
  };
  handler.onBody = [&](std::string_view data) -> Error {
    // Progress once per chunk, as the bytes cross each chunk boundary.
    while (!data.empty()) {
      const auto chunk = static_cast<std::int64_t>(kDownloadChunk);
      const auto room = static_cast<std::size_t>(chunk - received % chunk);
      std::string_view piece = data.substr(0, room);
      data.remove_prefix(piece.size());
      if (Error e = writer->write(piece)) return e;
      received += static_cast<std::int64_t>(piece.size());
      if (progress && received % chunk == 0) progress(received, declared);
    }
    return {};
  };
  auto resp = client.send(req, handler, ctx.token());
  if (!resp) return resp.error();
  auto got = writer->finish();
  if (!got) return got.error();
  if (progress && received % static_cast<std::int64_t>(kDownloadChunk) != 0) {
    progress(received, declared);
  }
  if (Error e = part.close()) return e;
  // Lists and manifests may write a digest in capitals.
  if (!want.empty() && !equalFoldASCII(*got, want)) {
    return errorf("SHA256 mismatch: got %s want %s", *got, want);
  }
  return part.moveTo(dest);
}

}  // namespace

Error downloadFileOnce(const Context& ctx, const std::string& dest, std::string_view candidate,
                       std::string_view sha256, const ProgressFn& progress,
                       const DownloadSettings& settings) {
  bool answered = false;
  return attemptOnce(ctx, dest, candidate, sha256, progress, settings, answered);
}

Error downloadFileFromURLsWithContext(const Context& ctx, const std::string& dest,
                                      const std::vector<std::string>& urls, std::string_view sha256,
                                      std::string_view dependencyKey, std::string_view statsPath,
                                      const ProgressFn& progress,
                                      const DownloadSettings& settings) {
  const std::string_view want = trimSpace(sha256);
  if (!want.empty()) {
    // Checked before anything else: it names cache folders, and a text that
    // can never match would only cost every candidate's full transfer.
    if (!isSHA256Hex(want)) return errorf("invalid sha256 %q", sha256);
    auto match = fileMatchesSHA256(dest, want);
    if (match && *match) return {};
  }
  std::vector<std::string> candidates =
      orderDownloadCandidates(uniqueNonEmptyStrings(expandVelmorantMirrorURLs(urls)), dependencyKey,
                              settings.ranking, ctx.token());
  if (candidates.empty()) return Error::New("download URL list is empty");

  std::vector<std::string> failures;
  bool anyAnswered = false;
  for (const auto& candidate : candidates) {
    // Messages and the statistics file never hold a password in clear.
    const std::string shown = net::redactURL(candidate);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (ctx.cancelled()) return ctx.err();
      auto start = std::chrono::steady_clock::now();
      bool answered = false;
      Error err = attemptOnce(ctx, dest, candidate, want, progress, settings, answered);
      anyAnswered = anyAnswered || answered;
      Duration elapsed = std::chrono::steady_clock::now() - start;
      if (!err) {
        auto st = statPath(dest);
        std::int64_t size = st ? static_cast<std::int64_t>(st->st_size) : 0;
        recordDownloadMirrorStat(statsPath, dependencyKey, shown, true, elapsed, size, "");
        return {};
      }
      // The source is not at fault: nothing to record, nothing to retry.
      if (err.isCanceled()) return err;
      recordDownloadMirrorStat(statsPath, dependencyKey, shown, false, elapsed, 0, err.text());
      failures.push_back(velmorant::format("%s attempt %d: %v", shown, attempt, err));
      if (!ctx.sleepFor(attempt * settings.retryPause)) return ctx.err();
      // A stalled or timed-out source would take as long again.
      if (err.code() == ETIMEDOUT) break;
    }
  }
  return Error::WithCode(
      velmorant::format("download failed after retries: %s", joinStrings(failures, " | ")),
      anyAnswered ? 0 : EHOSTUNREACH);
}

}  // namespace velmorant::download
