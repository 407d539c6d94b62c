/*
 * Looks up compiled-in files in a map from path to bytes and writes one out to disk on request;
 * the bytes are views, so the map does not own them.
 */
#include "install/embedded_assets.h"

#include <cerrno>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"

namespace velmorant::install {

Result<std::string_view> EmbeddedAssets::open(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) {
    return Error::WithCode("open " + std::string(path) + ": file does not exist", ENOENT);
  }
  return it->second;
}

const EmbeddedAssets& embeddedAssets() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static const EmbeddedAssets assets;
  return assets;
}

Error copyEmbeddedAssetToFile(std::string_view embeddedPath, const std::string& target,
                              const EmbeddedAssets& assets) {
  // The lookup uses the trimmed path, so surrounding blanks do not matter.
  std::string_view path = trimSpace(embeddedPath);
  if (path.empty()) return Error::New("embedded asset path is empty");
  auto data = assets.open(path);
  if (!data) return data.error();
  if (Error e = mkdirAll(dirName(target))) return e;
  return writeFile(target, *data, kFileMode);
}

}  // namespace velmorant::install
