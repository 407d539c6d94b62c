// The dependency lists (bootstrap archives and required tools): the entry
// set chosen, each entry validated, its candidate list, and the cache path
// its file would be kept at, which must stay inside the dependency cache.
#include "core/path.h"
#include "fuzz.h"
#include "install/dependencies.h"
#include "install/required_tools.h"
#include "layout/paths.h"

using namespace velmorant;

namespace {

void checkCachePath(const std::string& cacheKey, const std::string& filename,
                    const std::string& sha256) {
  static const std::string root = "/install-root";
  static const std::string cache = layout::dependencyCacheRoot(root) + "/";
  auto path = install::dependencyCachePath(root, cacheKey, filename, sha256);
  if (!path) return;
  // <cache>/<digest>/<file name>: two elements below the cache, nothing else.
  if (*path != cleanPath(*path) || path->rfind(cache, 0) != 0) {
    fuzz::fail("cache path leaves the dependency cache", *path);
  }
  std::string_view rest = std::string_view(*path).substr(cache.size());
  auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos) {
    fuzz::fail("cache path is not <digest>/<file name>", *path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc = fuzz::asText(data, size);

  install::BootstrapListSource bootstrap(doc, {"linux_amd64", "darwin_amd64", "darwin_arm64"});
  if (auto entries = install::loadBootstrapDependencies(bootstrap)) {
    for (const auto& [name, entry] : *entries) {
      if (entry.Key.empty() || entry.CacheKey.empty()) fuzz::fail("entry without key", name);
      (void)install::loadBootstrapDependency(name, bootstrap);
      if (install::validateBootstrapDependency(entry)) continue;
      for (const auto& candidate : entry.downloadURLs()) {
        if (candidate.empty()) fuzz::fail("blank download candidate", name);
      }
      checkCachePath(entry.CacheKey, entry.Filename, entry.SHA256);
    }
  }

  if (auto tools = install::loadToolDependencies(install::ToolListSource(doc, "windows_amd64"))) {
    for (const auto& [name, tool] : *tools) {
      (void)tool.downloadURLs();
      checkCachePath(tool.CacheKey, tool.Filename, tool.SHA256);
    }
  }
  return 0;
}
