// The browser extension directory against its channel: whether a directory
// holds the four files and the version and build the payload manifest
// expects, and the repair of the live directory from the payload archive
// when it does not. Runs on the payload updater's worker; blocks on disk and
// network.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "httpsupdate/updater.h"

namespace velmorant::httpsupdate {

// The files a complete extension directory holds, in the order they are checked.
inline constexpr std::string_view kExtensionFiles[] = {
    "manifest.json", "velmorant_extension_version.json", "service_worker.js", "content_bridge.js"};

// manifest.json: only its version is read.
struct extensionManifestDocument {
  std::string Version;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("version", &extensionManifestDocument::Version));
  }
};

// velmorant_extension_version.json
struct extensionVersionDocument {
  std::string ExtensionVersion;
  std::int64_t ExtensionBuild = 0;
  static constexpr auto jsonFields() {
    using D = extensionVersionDocument;
    return std::make_tuple(json::field("extension_version_string", &D::ExtensionVersion),
                           json::field("extension_build_int", &D::ExtensionBuild));
  }
};

// Opens the file and decodes its first JSON value into the record; errors of
// opening and decoding as they are.
template <json::Record R>
Error readJSONDocument(const std::string& path, R& record) {
  auto text = readFile(path);
  if (!text) return text.error();
  return json::decodeFirst(*text, record);
}

// No error when the directory matches what the manifest expects (nothing is
// read when it names neither a version nor a build). Errors: "read extension
// manifest: %w", "read extension version metadata: %w", "extension version
// metadata extension_version_string is empty", "extension manifest.version %q
// does not match metadata version %q", "extension version %q does not match
// channel expected %q", "extension build %d does not match channel expected %d".
Error verifyExtensionPayloadMatchesManifest(const std::string& dir, const HTTPSManifest& manifest);

// True when one of the four files is missing, unexaminable or a directory,
// or the directory does not match the manifest.
bool extensionInstallNeedsRepair(const std::string& dir, const HTTPSManifest& manifest);

// With E the applied extension payload version and N the manifest's: nothing
// when N < E (an older channel never rewrites a newer extension), nor when
// E >= N and the live directory needs no repair. Otherwise the live directory
// is replaced from the archive of version N (downloaded, or reused when it
// verifies), checked, and N recorded as applied; the states "downloading" and
// "applying" are written meanwhile with the applied payload version A. True
// when it repaired; the first error ends the repair.
Result<bool> ensureExtensionPayloadApplied(const Context& ctx, const UpdatePaths& paths,
                                           std::int64_t appliedPayload,
                                           const HTTPSManifest& manifest, Logger* logger,
                                           const UpdaterSettings& settings = {});

}  // namespace velmorant::httpsupdate
