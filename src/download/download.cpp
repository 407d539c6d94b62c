#include "download/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "download/mirrors.h"
#include "download/public_disk.h"
#include "net/http.h"
#include "net/url.h"

namespace velmorant::download {

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return hexLower(md, n);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// SHA-256 on a helper thread: the calling thread receives and writes one
// chunk while the previous ones are hashed, so a transfer costs about the
// larger of network and hashing time rather than their sum (hashing runs at
// a few hundred MB/s on CPUs without SHA instructions). Chunks are hashed in
// the order given; at most kDepth wait, which holds back a fast network.
class PipelinedSha256 {
 public:
  static constexpr std::size_t kDepth = 4;

  PipelinedSha256() {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: hash on the calling thread instead.
    }
  }
  ~PipelinedSha256() { (void)finish(); }
  PipelinedSha256(const PipelinedSha256&) = delete;
  PipelinedSha256& operator=(const PipelinedSha256&) = delete;

  // Hands over a filled buffer and returns an empty one to fill next.
  std::string submit(std::string&& buf) {
    if (!worker_.joinable()) {
      hash_.update(buf);
      buf.clear();
      return std::move(buf);
    }
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return pending_.size() < kDepth; });
    pending_.push_back(std::move(buf));
    work_.notify_one();
    std::string next;
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
    next.clear();
    return next;
  }

  // Waits for every chunk and answers the lower-case hex digest.
  std::string finish() {
    if (worker_.joinable()) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      work_.notify_one();
      worker_.join();
    }
    if (digest_.empty()) digest_ = hash_.hexDigest();
    return digest_;
  }

 private:
  void run() {
    for (;;) {
      std::string buf;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !pending_.empty() || done_; });
        if (pending_.empty()) return;
        buf = std::move(pending_.front());
        pending_.pop_front();
      }
      hash_.update(buf);
      {
        std::lock_guard lock(mu_);
        spare_.push_back(std::move(buf));
      }
      room_.notify_one();
    }
  }

  Sha256 hash_;
  std::string digest_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::string> pending_;
  std::vector<std::string> spare_;
  bool done_ = false;
  std::thread worker_;
};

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
  Error write(std::string_view data) { return writeAll(fd_.get(), data, path_); }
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

Result<bool> fileMatchesSHA256(const std::string& path, std::string_view sha256) {
  if (trimSpace(sha256).empty()) return false;
  auto fd = openFile(path, O_RDONLY);
  if (!fd) {
    if (fd.error().isNotExist()) return false;
    return fd.error();
  }
  Sha256 hash;
  std::string buf(kDownloadChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return equalFoldASCII(hash.hexDigest(), sha256);
}

Error downloadFileOnce(const std::string& dest, std::string_view candidate, std::string_view sha256,
                       const ProgressFn& progress, Duration timeLimit) {
  std::string url(candidate);
  if (std::string key = yandexPublicKeyFromCandidate(candidate); !key.empty()) {
    auto resolved = resolveYandexPublicDownloadURL(key);
    if (!resolved) return resolved.error();
    url = std::move(*resolved);
  }
  auto parsed = net::parseURL(url);
  if (!parsed) return parsed.error();
  net::Client client;
  client.timeout = timeLimit;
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
  PipelinedSha256 hash;
  std::string chunk;
  std::int64_t received = 0;
  std::int64_t declared = -1;
  // Each chunk goes into the file and through the digest from the same
  // buffer: one pass over the bytes, no second read of the file.
  auto consume = [&]() -> Error {
    if (Error e = part.write(chunk)) return e;
    received += static_cast<std::int64_t>(chunk.size());
    if (progress) progress(received, declared);
    chunk = hash.submit(std::move(chunk));
    chunk.reserve(kDownloadChunk);
    return {};
  };

  net::ResponseHandler handler;
  handler.onHead = [&](const net::Response& head) -> Error {
    if (head.statusCode != 200) {
      return errorf("GET %s: %s", net::redactURL(candidate), head.status);
    }
    declared = head.contentLength;
    if (Error e = mkdirAll(dirName(dest))) return e;
    if (Error e = part.create()) return e;
    chunk.reserve(kDownloadChunk);
    return {};
  };
  handler.onBody = [&](std::string_view data) -> Error {
    while (!data.empty()) {
      std::size_t take = std::min(kDownloadChunk - chunk.size(), data.size());
      chunk.append(data.substr(0, take));
      data.remove_prefix(take);
      if (chunk.size() == kDownloadChunk) {
        if (Error e = consume()) return e;
      }
    }
    return {};
  };
  auto resp = client.send(req, handler);
  if (!resp) return resp.error();
  if (!chunk.empty()) {
    if (Error e = consume()) return e;
  }
  if (Error e = part.close()) return e;
  std::string got = hash.finish();
  if (!sha256.empty() && got != sha256)
    return errorf("SHA256 mismatch: got %s want %s", got, sha256);
  return part.moveTo(dest);
}

Error downloadFileFromURLsWithContext(const std::string& dest, const std::vector<std::string>& urls,
                                      std::string_view sha256, std::string_view dependencyKey,
                                      std::string_view statsPath, const ProgressFn& progress,
                                      const DownloadSettings& settings) {
  if (!sha256.empty()) {
    auto match = fileMatchesSHA256(dest, sha256);
    if (match && *match) return {};
  }
  std::vector<std::string> candidates = orderDownloadCandidates(
      uniqueNonEmptyStrings(expandVelmorantMirrorURLs(urls)), dependencyKey, settings.ranking);
  if (candidates.empty()) return Error::New("download URL list is empty");

  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    // Messages and the statistics file never hold a password in clear.
    const std::string shown = net::redactURL(candidate);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto start = std::chrono::steady_clock::now();
      Error err = downloadFileOnce(dest, candidate, sha256, progress, settings.attemptTimeLimit);
      Duration elapsed = std::chrono::steady_clock::now() - start;
      if (!err) {
        auto st = statPath(dest);
        std::int64_t size = st ? static_cast<std::int64_t>(st->st_size) : 0;
        recordDownloadMirrorStat(statsPath, dependencyKey, shown, true, elapsed, size, "");
        return {};
      }
      recordDownloadMirrorStat(statsPath, dependencyKey, shown, false, elapsed, 0, err.text());
      failures.push_back(format("%s attempt %d: %v", shown, attempt, err));
      std::this_thread::sleep_for(attempt * settings.retryPause);
    }
  }
  return errorf("download failed after retries: %s", joinStrings(failures, " | "));
}

}  // namespace velmorant::download
