// The command-line tools the web application needs (ffmpeg, exiftool): the
// tool list compiled into this build, the check that both are on the search
// path, and, on a platform whose list has an entry set, their installation
// from archives into the tools directory (tools/bin under the install root).
// Everything runs on the calling thread and may block on I/O or downloads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "download/download.h"
#include "install/embedded_assets.h"

namespace velmorant::install {

// Always looked up in this order.
inline constexpr std::array<std::string_view, 2> kRequiredTools = {"ffmpeg", "exiftool"};

struct toolDependency {
  std::string URL;
  std::vector<std::string> URLs;
  std::string Filename;
  std::string EmbeddedPath;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string CacheKey;
  std::vector<std::string> YandexPublicKeys;
  std::string ArchiveExecutableSuffix;
  std::string ArchiveSupportDirSuffix;
  std::string InstalledName;

  // url, urls, then a public-disk link per non-blank key (blanks and
  // duplicates are left for the download to drop).
  std::vector<std::string> downloadURLs() const;

  static constexpr auto jsonFields() {
    using T = toolDependency;
    return std::make_tuple(json::field("url", &T::URL), json::field("urls", &T::URLs),
                           json::field("filename", &T::Filename),
                           json::field("embedded_path", &T::EmbeddedPath),
                           json::field("sha256", &T::SHA256), json::field("size", &T::Size),
                           json::field("cache_key", &T::CacheKey),
                           json::field("yandex_public_keys", &T::YandexPublicKeys),
                           json::field("archive_executable_suffix", &T::ArchiveExecutableSuffix),
                           json::field("archive_support_dir_suffix", &T::ArchiveSupportDirSuffix),
                           json::field("installed_name", &T::InstalledName));
  }
};

using ToolSet = std::map<std::string, toolDependency>;

struct toolDependencyFile {
  ToolSet WindowsAMD64;

  // The set of that name, or nullptr when the document has no such key.
  const ToolSet* entrySet(std::string_view name) const;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("windows_amd64", &toolDependencyFile::WindowsAMD64));
  }
};

// "OS_ARCH" of this build, the name of its tool entry set ("linux_amd64").
std::string platformToolEntrySet();

// Where the tool list comes from: by default this build's document and the
// platform's entry set.
struct ToolListSource {
  std::string_view document;
  std::string entrySet;
  ToolListSource();
  ToolListSource(std::string_view doc, std::string set) : document(doc), entrySet(std::move(set)) {}
};

// The entry set, or "required bundled tools are not configured for OS/ARCH"
// when the document has none (or an empty one) for it.
Result<ToolSet> loadToolDependencies(const ToolListSource& source = {});

using ToolFractionFn = std::function<void(double fraction)>;
using ToolStatusFn = std::function<void(std::string_view line)>;

struct RequiredToolsOptions {
  ToolListSource tools;
  const EmbeddedAssets* assets = nullptr;  // nullptr: this build's
  download::DownloadSettings download;
  Context context;  // its cancellation ends a download at once
};

// Succeeds at once (writing "required tools already installed") when both
// tools are on the search path. Without an entry set for the platform the
// result is a second check; with one, each tool is fetched (embedded copy or
// cached download) and extracted into the tools directory, then checked.
// fraction, status and log may be absent.
Error installRequiredTools(std::string_view installRoot, const ToolFractionFn& fraction,
                           const ToolStatusFn& status, Writer* log,
                           const RequiredToolsOptions& options = {});

// Both tools where the daemon looks for them (platform::toolSearchPath()), or "в PATH не найдены:
// ffmpeg, exiftool — установите ..." naming the missing ones, followed off
// macOS by "; Debian, Ubuntu: sudo apt install PACKAGES" for them.
Error verifyRequiredTools(std::string_view installRoot);

// Extracts the tool's executable (as installed_name) and its support files
// from a ZIP archive into toolsDir. A member whose target would lie outside
// toolsDir fails with "archive member %q would be extracted outside the tools
// directory" and is not written; no executable member fails with
// "executable suffix %s not found in archive".
Error extractToolPackage(const std::string& archivePath, const std::string& toolsDir,
                         const toolDependency& tool);

}  // namespace velmorant::install
