// Files compiled into the executable, looked up by path. This build embeds
// no archive: the registry is empty and answers every path with its
// "file does not exist" error. Constant once built; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmorant::install {

class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;
  explicit EmbeddedAssets(std::map<std::string, std::string_view, std::less<>> files)
      : files_(std::move(files)) {}

  // The file's bytes, or "open PATH: file does not exist" (ENOENT).
  Result<std::string_view> open(std::string_view path) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The files this executable carries.
const EmbeddedAssets& embeddedAssets();

// Writes the embedded file to target (0644; its directory made 0755).
// "embedded asset path is empty" for a blank path; the registry's error for
// a path it does not hold.
Error copyEmbeddedAssetToFile(std::string_view embeddedPath, const std::string& target,
                              const EmbeddedAssets& assets = embeddedAssets());

}  // namespace velmorant::install
