/*
 * Decides whether the live extension directory agrees with its payload manifest and, if not,
 * rebuilds it from that version's archive. One check of version and build serves three times in a
 * repair: on the live directory to see whether work is needed, on the unpacked staging copy, and
 * on the live directory after the replacement. The applied version is written last, so an error on
 * the way leaves the earlier record standing.
 */
#include "httpsupdate/extension.h"

#include <sys/stat.h>

#include "core/format.h"
#include "core/path.h"
#include "core/text.h"
#include "httpsupdate/state.h"

namespace velmorant::httpsupdate {

Error verifyExtensionPayloadMatchesManifest(const std::string& dir, const HTTPSManifest& manifest) {
  const std::string expected = trimmed(manifest.ExtensionVersion);
  const std::int64_t expectedBuild = manifest.ExtensionBuild;
  // A build of zero or less means no expectation, just like a blank version.
  if (expected.empty() && expectedBuild <= 0) return {};

  extensionManifestDocument file;
  if (Error e = readJSONDocument(joinPath(dir, "manifest.json"), file)) {
    return errorf("read extension manifest: %w", e);
  }
  extensionVersionDocument meta;
  if (Error e = readJSONDocument(joinPath(dir, "velmorant_extension_version.json"), meta)) {
    return errorf("read extension version metadata: %w", e);
  }
  const std::string metaVersion = trimmed(meta.ExtensionVersion);
  const std::string fileVersion = trimmed(file.Version);
  if (metaVersion.empty()) {
    return Error::New("extension version metadata extension_version_string is empty");
  }
  // The two files must agree with each other even when the manifest names only a build.
  if (fileVersion != metaVersion) {
    return errorf("extension manifest.version %q does not match metadata version %q", fileVersion,
                  metaVersion);
  }
  if (!expected.empty() && metaVersion != expected) {
    return errorf("extension version %q does not match channel expected %q", metaVersion, expected);
  }
  // With an expected version "1.4.0" and build 0, metadata holding "1.4.0" and build 12 passes.
  if (expectedBuild > 0 && meta.ExtensionBuild != expectedBuild) {
    return errorf("extension build %d does not match channel expected %d", meta.ExtensionBuild,
                  expectedBuild);
  }
  return {};
}

bool extensionInstallNeedsRepair(const std::string& dir, const HTTPSManifest& manifest) {
  for (auto name : kExtensionFiles) {
    auto st = statPath(joinPath(dir, name));
    if (!st || S_ISDIR(st->st_mode)) return true;
  }
  // Any error counts as damage, so an unreadable or malformed JSON file leads to a repair too.
  return static_cast<bool>(verifyExtensionPayloadMatchesManifest(dir, manifest));
}

Result<bool> ensureExtensionPayloadApplied(const Context& ctx, const UpdatePaths& paths,
                                           std::int64_t appliedPayload,
                                           const HTTPSManifest& manifest, Logger* logger,
                                           const UpdaterSettings& settings) {
  const std::int64_t n = manifest.Version;
  const std::int64_t applied = readAppliedVersion(paths.appliedExtension);
  // A channel behind the extension in place would "repair" it into an older
  // one: a downgrade through the back door.
  if (n < applied) return false;
  // Only equality is left here. With n = 7, an applied 8 has already returned, 7 depends on the
  // inspection, and 6 goes on to the repair without one.
  if (applied >= n && !extensionInstallNeedsRepair(paths.extension, manifest)) return false;

  const std::string downloadDir = paths.downloadDir(n);
  // Leftovers of an earlier attempt must go: unpacking overwrites only equal names, and a stray
  // file under the extension root would be copied into the live directory.
  const std::string staging = joinPath(paths.staging, velmorant::format("extension-repair-v%d", n));
  (void)removeAll(staging);
  if (Error e = ensureDirectory(downloadDir, paths.runtime)) return e;
  if (Error e = ensureDirectory(staging, paths.runtime)) return e;

  auto state = [&](std::string_view status, std::string detail) {
    reportState(paths, settings, logger,
                {std::string(status), appliedPayload, n, std::move(detail), {}});
  };
  state("downloading",
        velmorant::format("скачивание payload для browser_extension_submitter v%d", n));
  const std::string archive = paths.archive(n);
  // A download function from the settings must leave its file at this same path, where the
  // unpacking reads it.
  Error fetched = settings.download
                      ? settings.download(ctx, manifest, archive)
                      : downloadAndVerify(ctx, manifest.PayloadURL, manifest.PayloadSHA256,
                                          manifest.PayloadSize, archive);
  if (fetched) return fetched;

  state("applying", velmorant::format("repair browser_extension_submitter из payload v%d", n));
  if (Error e = extractPayload(archive, staging)) return e;
  const std::string staged = joinPath(staging, kExtensionRoot);
  if (Error e = requireDirectory(staged, kExtensionRootLabel)) return e;
  // Must come before the replacement, which empties the live directory first; a mismatched payload
  // ends here with the old extension still in place.
  if (Error e = verifyExtensionPayloadMatchesManifest(staged, manifest)) return e;
  if (Error e = replaceDirectoryPayload(staged, paths.extension)) return e;
  if (Error e = verifyExtensionPayloadMatchesManifest(paths.extension, manifest)) return e;
  // Recorded earlier, n would make a failed upgrade look applied.
  if (Error e = writeAppliedVersion(paths.appliedExtension, n)) return e;
  return true;
}

}  // namespace velmorant::httpsupdate
