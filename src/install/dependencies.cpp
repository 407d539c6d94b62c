/*
 * Picks the bootstrap entries for the running platform out of a JSON document and turns an entry
 * into an archive on disk. Loading decodes the document, takes the first non-empty set among the
 * names to try and fills in blank keys; asking for one entry also validates it. Downloading
 * validates again, derives the cache path from digest and file name, and goes to the network only
 * when the file there does not match. No state is kept between calls except the cache and the
 * mirror statistics under the install root.
 */
#include "install/dependencies.h"

#include "core/path.h"
#include "core/text.h"
#include "deploy/deployment.h"
#include "download/public_disk.h"
#include "download/sha256.h"
#include "layout/paths.h"
#include "platform/platform.h"

namespace velmorant::install {

// Blank or repeated URLs are passed through here; bootstrapDependency::downloadURLs filters the
// combined list afterwards, so a link that turns up in both url and urls is tried once.
std::vector<std::string> dependencyCandidates(const std::string& url,
                                              const std::vector<std::string>& urls,
                                              const std::vector<std::string>& publicKeys) {
  std::vector<std::string> list;
  list.push_back(url);
  list.insert(list.end(), urls.begin(), urls.end());
  for (const auto& key : publicKeys) {
    if (trimSpace(key).empty()) continue;
    list.push_back(download::yandexPublicCandidate(key));
  }
  return list;
}

std::vector<std::string> bootstrapDependency::downloadURLs() const {
  return download::uniqueNonEmptyStrings(dependencyCandidates(URL, URLs, YandexPublicKeys));
}

// The result points into this object and must not outlive it. A known name yields a pointer even
// when its set has no entries, so callers test for emptiness as well as for nullptr.
const BootstrapSet* bootstrapDependenciesFile::entrySet(std::string_view name) const {
  if (name == "windows_amd64") return &WindowsAMD64;
  if (name == "darwin_arm64") return &DarwinARM64;
  if (name == "darwin_amd64") return &DarwinAMD64;
  if (name == "linux_amd64") return &LinuxAMD64;
  return nullptr;
}

BootstrapListSource::BootstrapListSource()
    : document(deploy::current().bootstrapDependenciesJSON),
      entrySets(platform::bootstrapEntrySets()) {}

Result<BootstrapSet> loadBootstrapDependencies(const BootstrapListSource& source) {
  bootstrapDependenciesFile doc;
  if (Error e = json::decode(source.document, doc)) return e;
  const BootstrapSet* chosen = nullptr;
  for (const auto& name : source.entrySets) {
    const BootstrapSet* set = doc.entrySet(name);
    // An empty set counts like an unknown name: with two names to try and no entries under the
    // first, the second is used. Sets are never merged.
    if (set && !set->empty()) {
      chosen = set;
      break;
    }
  }
  if (!chosen) {
    return errorf("bootstrap_dependencies.json: no dependency set for %s/%s", platform::osName(),
                  platform::archName());
  }
  // Copied because chosen points into the local doc, and because the defaults below must be
  // written into entries that are const there.
  BootstrapSet entries = *chosen;
  for (auto& [name, entry] : entries) {
    if (trimSpace(entry.Key).empty()) entry.Key = name;
    if (trimSpace(entry.CacheKey).empty()) entry.CacheKey = name;
  }
  return entries;
}

Result<bootstrapDependency> loadBootstrapDependency(std::string_view name,
                                                    const BootstrapListSource& source) {
  auto entries = loadBootstrapDependencies(source);
  if (!entries) return entries.error();
  auto it = entries->find(std::string(name));
  if (it == entries->end()) return errorf("bootstrap dependency %s is missing", name);
  // Validation happens here and not while loading the set, so an incomplete entry fails only the
  // request for that entry.
  if (Error e = validateBootstrapDependency(it->second)) return errorf("%s: %w", name, e);
  return it->second;
}

Error validateBootstrapDependency(const bootstrapDependency& entry) {
  if (trimSpace(entry.Filename).empty()) return Error::New("filename is required");
  if (trimSpace(entry.SHA256).empty()) return Error::New("sha256 is required");
  // Size starts at 0 in the struct, so an entry whose size was never filled in is refused here
  // too.
  if (entry.Size <= 0) return Error::New("size must be positive");
  if (entry.downloadURLs().empty()) return Error::New("at least one download URL is required");
  return {};
}

Result<std::string> dependencyCachePath(std::string_view installRoot, std::string_view cacheKey,
                                        std::string_view filename, std::string_view sha256) {
  (void)cacheKey;
  std::string name = baseName(trimSpace(filename));
  // These results would name the digest folder itself, its parent or the root instead of a file
  // inside the folder.
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return Error::New("invalid dependency filename");
  }
  // Lower case gives one folder per digest however the list spells it: "AB12..." and "ab12..."
  // share a cached file.
  std::string digest = toLowerASCII(trimSpace(sha256));
  if (digest.empty()) return Error::New("dependency sha256 is required");
  // The digest names a folder: anything but a SHA-256 in hexadecimal could
  // climb out of the cache ("../..") or name no file of ours.
  if (!download::isSHA256Hex(digest)) return Error::New("invalid dependency sha256");
  // With the digest as folder, two releases under the same file name lie side by side, and a
  // changed digest leads to a new path instead of overwriting the old archive.
  return joinPath(layout::dependencyCacheRoot(installRoot), digest, name);
}

Result<std::string> downloadArchiveWithCache(const Context& ctx, std::string_view installRoot,
                                             std::string_view cacheKey, std::string_view filename,
                                             std::string_view sha256, std::int64_t size,
                                             const std::vector<std::string>& candidates,
                                             const download::ProgressFn& progress,
                                             const download::DownloadSettings& settings) {
  auto path = dependencyCachePath(installRoot, cacheKey, filename, sha256);
  if (!path) return path.error();
  // Both parts are needed: match says that the check could be made, *match that the digest is
  // equal. If either is false the download runs, and a failed check is not reported as an error.
  if (auto match = download::fileMatchesSHA256(*path, sha256); match && *match) {
    // The callback may be empty. The size serves only this report, which lets a progress bar reach
    // its end although nothing is downloaded.
    if (progress) progress(size, size);
    return *path;
  }
  if (Error e = download::downloadFileFromURLsWithContext(ctx, *path, candidates, sha256, cacheKey,
                                                          layout::downloadMirrorsPath(installRoot),
                                                          progress, settings)) {
    return e;
  }
  return *path;
}

Result<std::string> downloadBootstrapDependency(const Context& ctx, std::string_view installRoot,
                                                const download::ProgressFn& progress,
                                                const bootstrapDependency& entry,
                                                const download::DownloadSettings& settings) {
  // The entry may have been built by the caller rather than come from loadBootstrapDependency, so
  // it is checked here as well.
  if (Error e = validateBootstrapDependency(entry)) return e;
  return downloadArchiveWithCache(ctx, installRoot, entry.CacheKey, entry.Filename, entry.SHA256,
                                  entry.Size, entry.downloadURLs(), progress, settings);
}

}  // namespace velmorant::install
