// The bootstrap dependency list compiled into this build and the dependency
// cache: which archives the installer downloads before it can set anything
// up, and where each one is kept (runtime/dependency_cache/<sha256>/<file>,
// reused while its digest matches). Downloads go through the verified
// download with its mirrors, ranking and statistics. Everything runs on the
// calling thread; downloads block until done.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "download/download.h"

namespace velmorant::install {

// One archive of the bootstrap list.
struct bootstrapDependency {
  std::string Key;
  std::string Filename;
  std::string CacheKey;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string URL;
  std::vector<std::string> URLs;
  std::vector<std::string> YandexPublicKeys;

  // url_string, urls_list, then a public-disk link per non-blank key; blanks
  // and later duplicates removed.
  std::vector<std::string> downloadURLs() const;

  static constexpr auto jsonFields() {
    using D = bootstrapDependency;
    return std::make_tuple(
        json::field("key_string", &D::Key), json::field("filename_string", &D::Filename),
        json::field("cache_key_string", &D::CacheKey), json::field("sha256_string", &D::SHA256),
        json::field("size_int", &D::Size), json::field("url_string", &D::URL),
        json::field("urls_list", &D::URLs),
        json::field("yandex_public_keys_list", &D::YandexPublicKeys));
  }
};

// The primary URL, the further URLs, then a public-disk link per non-blank
// key: the candidates of a dependency entry, as listed.
std::vector<std::string> dependencyCandidates(const std::string& url,
                                              const std::vector<std::string>& urls,
                                              const std::vector<std::string>& publicKeys);

using BootstrapSet = std::map<std::string, bootstrapDependency>;

// The document: one entry set per platform.
struct bootstrapDependenciesFile {
  std::int64_t SchemaVersion = 0;
  std::string CreatedAtUTC;
  BootstrapSet WindowsAMD64;
  BootstrapSet DarwinARM64;
  BootstrapSet DarwinAMD64;
  BootstrapSet LinuxAMD64;

  // The set of that name, or nullptr when the document has no such key.
  const BootstrapSet* entrySet(std::string_view name) const;

  static constexpr auto jsonFields() {
    using F = bootstrapDependenciesFile;
    return std::make_tuple(json::field("schema_version_int", &F::SchemaVersion),
                           json::field("created_at_utc_string", &F::CreatedAtUTC),
                           json::field("windows_amd64", &F::WindowsAMD64),
                           json::field("darwin_arm64", &F::DarwinARM64),
                           json::field("darwin_amd64", &F::DarwinAMD64),
                           json::field("linux_amd64", &F::LinuxAMD64));
  }
};

// Where the list comes from: by default this build's document and the entry
// sets the platform tries in order (the first with entries is used).
struct BootstrapListSource {
  std::string_view document;
  std::vector<std::string> entrySets;
  BootstrapListSource();
  BootstrapListSource(std::string_view doc, std::vector<std::string> sets)
      : document(doc), entrySets(std::move(sets)) {}
};

// The platform's entry set, with blank key_string and cache_key_string set to
// the entry's name. Fails with "bootstrap_dependencies.json: no dependency
// set for OS/ARCH" when no set to try has entries.
Result<BootstrapSet> loadBootstrapDependencies(const BootstrapListSource& source = {});

// One validated entry: "bootstrap dependency NAME is missing", or
// "NAME: <validation error>".
Result<bootstrapDependency> loadBootstrapDependency(std::string_view name,
                                                    const BootstrapListSource& source = {});

// In this order: "filename is required", "sha256 is required",
// "size must be positive", "at least one download URL is required".
Error validateBootstrapDependency(const bootstrapDependency& entry);

// runtime/dependency_cache/<sha256 lower case>/<last element of filename>.
// Errors: "invalid dependency filename", "dependency sha256 is required",
// "invalid dependency sha256" (not 64 hexadecimal digits).
// The cache key plays no part in the path.
Result<std::string> dependencyCachePath(std::string_view installRoot, std::string_view cacheKey,
                                        std::string_view filename, std::string_view sha256);

// The cached archive, downloaded first unless the cache already holds a file
// with the digest (then the progress callback gets (size, size) once).
// Statistics go to runtime/download_mirrors.json. Download errors unchanged;
// cancelling ctx ends the download at once.
Result<std::string> downloadArchiveWithCache(const Context& ctx, std::string_view installRoot,
                                             std::string_view cacheKey, std::string_view filename,
                                             std::string_view sha256, std::int64_t size,
                                             const std::vector<std::string>& candidates,
                                             const download::ProgressFn& progress,
                                             const download::DownloadSettings& settings = {});

// Validates the entry, then fetches it through the cache.
Result<std::string> downloadBootstrapDependency(const Context& ctx, std::string_view installRoot,
                                                const download::ProgressFn& progress,
                                                const bootstrapDependency& entry,
                                                const download::DownloadSettings& settings = {});

}  // namespace velmorant::install
