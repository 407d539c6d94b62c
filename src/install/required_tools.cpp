#include "install/required_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "archive/zip.h"
#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "core/text.h"
#include "deploy/deployment.h"
#include "install/dependencies.h"
#include "layout/paths.h"
#include "platform/platform.h"
#include "process/process.h"

namespace velmorant::install {

namespace {

// The entry set, or nullopt when the document has none (or an empty one).
Result<std::optional<ToolSet>> loadToolSet(const ToolListSource& source) {
  toolDependencyFile doc;
  if (Error e = json::decode(source.document, doc)) return e;
  const ToolSet* set = doc.entrySet(source.entrySet);
  if (!set || set->empty()) return std::optional<ToolSet>();
  return std::optional<ToolSet>(*set);
}

// The target of a member under dir, or nullopt when rel would leave dir.
std::optional<std::string> targetInside(const std::string& dir, std::string_view rel) {
  std::string clean = cleanPath(rel);
  if (clean == "." || clean == ".." || hasPrefix(clean, "../") || hasPrefix(clean, "/")) {
    return std::nullopt;
  }
  return joinPath(dir, clean);
}

// The tool installer's wording of archive failures.
Error toolArchiveFailure(const archive::ZipFailure& f) {
  if (!f.member.empty()) return errorf("%s archive member %s: zip: %s", f.op, f.member, f.reason);
  if (f.op == "read") return errorf("read archive %s: zip: %s", f.archive, f.reason);
  if (f.notExist()) return Error::Sys("open", f.archive, ENOENT);
  if (f.sysCode != 0) return Error::Sys("open", f.archive, f.sysCode);
  return errorf("open %s: zip: %s", f.archive, f.reason);
}

// Removes the temporary copies of embedded archives when the install returns.
class TempFiles {
 public:
  ~TempFiles() {
    for (const auto& p : paths_) ::unlink(p.c_str());
  }
  void add(std::string p) { paths_.push_back(std::move(p)); }

 private:
  std::vector<std::string> paths_;
};

}  // namespace

std::vector<std::string> toolDependency::downloadURLs() const {
  // Blanks and duplicates are left to the download, which drops them anyway.
  return dependencyCandidates(URL, URLs, YandexPublicKeys);
}

const ToolSet* toolDependencyFile::entrySet(std::string_view name) const {
  if (name == "windows_amd64") return &WindowsAMD64;
  return nullptr;
}

std::string platformToolEntrySet() {
  return std::string(platform::osName()) + "_" + std::string(platform::archName());
}

ToolListSource::ToolListSource()
    : document(deploy::current().toolDependenciesJSON), entrySet(platformToolEntrySet()) {}

Result<ToolSet> loadToolDependencies(const ToolListSource& source) {
  auto set = loadToolSet(source);
  if (!set) return set.error();
  std::optional<ToolSet>& tools = *set;
  if (!tools.has_value()) {
    return errorf("required bundled tools are not configured for %s/%s", platform::osName(),
                  platform::archName());
  }
  return std::move(tools.value());
}

Error verifyRequiredTools(std::string_view installRoot) {
  (void)installRoot;  // only the process's own search path counts
  std::vector<std::string> missing;
  std::vector<std::string> debianPackages;
  for (std::string_view tool : kRequiredTools) {
    if (process::lookPathIn(tool, platform::toolSearchPath())) continue;
    missing.emplace_back(tool);
    // exiftool's package is not named after it.
    debianPackages.emplace_back(tool == "exiftool" ? "libimage-exiftool-perl" : tool);
  }
  if (missing.empty()) return {};
  std::string text = velmorant::format(
      "в PATH не найдены: %s — установите системные пакеты или на macOS: brew install ffmpeg "
      "exiftool (Linux: пакеты дистрибутива)",
      joinStrings(missing, ", "));
  // Off macOS, the packages by their names on the distributions we package for.
  if (platform::osName() != "darwin") {
    text += velmorant::format("; Debian, Ubuntu: sudo apt install %s",
                              joinStrings(debianPackages, " "));
  }
  return Error::New(text);
}

Error installRequiredTools(std::string_view installRoot, const ToolFractionFn& fraction,
                           const ToolStatusFn& status, Writer* log,
                           const RequiredToolsOptions& options) {
  if (!verifyRequiredTools(installRoot)) {
    if (log) log->write("required tools already installed\n");
    return {};
  }
  auto set = loadToolSet(options.tools);
  if (!set) return set.error();
  // No entry set for this platform: the tools must come from the system.
  if (!*set) return verifyRequiredTools(installRoot);
  const ToolSet& tools = **set;
  const EmbeddedAssets& assets = options.assets ? *options.assets : embeddedAssets();

  const std::string toolsDir = layout::toolsBinDir(installRoot);
  if (Error e = mkdirAll(toolsDir)) return e;
  TempFiles temps;
  int installed = 0;
  for (std::string_view nameView : kRequiredTools) {
    std::string name(nameView);
    auto it = tools.find(name);
    if (it == tools.end()) {
      return errorf("required tool %s is missing from tool_dependencies.json", name);
    }
    const toolDependency& tool = it->second;
    bool noSource = trimSpace(tool.URL).empty() && tool.URLs.empty() &&
                    tool.YandexPublicKeys.empty() && trimSpace(tool.EmbeddedPath).empty();
    if (noSource || trimSpace(tool.ArchiveExecutableSuffix).empty() ||
        trimSpace(tool.InstalledName).empty()) {
      return errorf("required tool %s has incomplete descriptor", name);
    }
    if (status) status("Установка " + name + "...");

    std::string archive;
    if (!trimSpace(tool.EmbeddedPath).empty()) {
      archive = joinPath(tempDirectory(), "velmorant-" + name + ".zip");
      temps.add(archive);
      if (Error e = copyEmbeddedAssetToFile(tool.EmbeddedPath, archive, assets)) {
        return errorf("%s embedded archive: %w", name, e);
      }
      if (!trimSpace(tool.SHA256).empty()) {
        auto match = download::fileMatchesSHA256(archive, tool.SHA256);
        if (!match || !*match)
          return errorf("%s embedded archive SHA256 verification failed", name);
      }
    } else {
      std::string filename =
          trimSpace(tool.Filename).empty() ? baseName(trimSpace(tool.URL)) : tool.Filename;
      std::string cacheKey = trimSpace(tool.CacheKey).empty() ? name : tool.CacheKey;
      auto path =
          downloadArchiveWithCache(options.context, installRoot, cacheKey, filename, tool.SHA256,
                                   tool.Size, tool.downloadURLs(), nullptr, options.download);
      if (!path) return errorf("%s download: %w", name, path.error());
      archive = *path;
    }
    if (Error e = extractToolPackage(archive, toolsDir, tool)) {
      return errorf("%s extract: %w", name, e);
    }
    if (log) {
      log->write(velmorant::format("installed required tool: %s\n",
                                   joinPath(toolsDir, trimSpace(tool.InstalledName))));
    }
    ++installed;
    if (fraction) fraction(0.7 + 0.06 * installed);
  }
  return verifyRequiredTools(installRoot);
}

Error extractToolPackage(const std::string& archivePath, const std::string& toolsDir,
                         const toolDependency& tool) {
  auto zip = archive::ZipReader::open(archivePath, toolArchiveFailure);
  if (!zip) return zip.error();

  const std::string execSuffix = trimmed(tool.ArchiveExecutableSuffix);
  const std::string supportSuffix = trimmed(tool.ArchiveSupportDirSuffix);
  const std::string installedName = trimmed(tool.InstalledName);
  bool foundExecutable = false;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    auto member = zip->member(i);
    if (!member) return member.error();
    std::string_view name = member->name;
    if (hasSuffix(name, "/")) continue;
    std::string rel;
    bool isExecutable = false;
    if (hasSuffix(name, execSuffix)) {
      rel = installedName;
      isExecutable = true;
    } else if (std::size_t pos =
                   supportSuffix.empty() ? std::string_view::npos : name.find(supportSuffix);
               pos != std::string_view::npos) {
      std::string_view from = name.substr(pos);
      if (hasPrefix(from, "/")) from.remove_prefix(1);
      rel = std::string(from);
    } else {
      continue;
    }
    auto target = targetInside(toolsDir, rel);
    if (!target) {
      return errorf("archive member %q would be extracted outside the tools directory", name);
    }
    if (Error e = mkdirAll(dirName(*target), kDirMode)) return e;
    if (Error e = zip->extract(i, *target, kExecMode)) return e;
    if (isExecutable) foundExecutable = true;
  }
  if (!foundExecutable) return errorf("executable suffix %s not found in archive", execSuffix);
  return {};
}

}  // namespace velmorant::install
