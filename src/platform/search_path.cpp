#include <algorithm>
#include <cstdlib>

#include "platform/platform.h"

namespace velmorant::platform {

std::string appendSearchPath(std::string_view path, const std::vector<std::string>& extra) {
  std::vector<std::string_view> listed;
  for (std::string_view rest = path;;) {
    const std::size_t colon = rest.find(':');
    listed.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::string out(path);
  for (const auto& dir : extra) {
    if (dir.empty() || std::find(listed.begin(), listed.end(), dir) != listed.end()) continue;
    if (!out.empty()) out += ':';
    out += dir;
    listed.push_back(dir);
  }
  return out;
}

std::string toolSearchPath() {
  const char* inherited = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read only
  return appendSearchPath(inherited ? inherited : "", toolSearchFallbacks());
}

}  // namespace velmorant::platform
