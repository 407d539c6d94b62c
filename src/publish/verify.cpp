#include "publish/verify.h"

#include <algorithm>
#include <chrono>

#include "archive/zip.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "daemonupdate/updater.h"
#include "download/sha256.h"
#include "httpsupdate/extension.h"
#include "httpsupdate/updater.h"
#include "publish/tree.h"
#include "sign/manifest.h"
#include "torrentsync/client.h"
#include "torrentsync/manifest.h"

namespace velmorant::publish {

namespace {

class Checker {
 public:
  Checker(std::string tree, const VerifyOptions& options, VerifyReport& report)
      : tree_(std::move(tree)), options_(options), report_(report) {}

  void channel(const Channel& c) {
    const std::string manifestPath = joinPath(tree_, c.manifest);
    if (!pathExists(manifestPath)) return;
    found_ = true;
    auto text = readFile(manifestPath);
    if (!text) return fault(c, text.error().text());
    if (!signatureGood(c, manifestPath, *text)) return;
    if (&c == &kTorrentChannel) return torrent(c, *text);
    if (&c == &kPayloadChannel) {
      httpsupdate::HTTPSManifest m;
      if (Error e = json::decode(*text, m)) return fault(c, "not a manifest: " + e.text());
      if (!announced(c, m.Version, m.PayloadURL, m.PayloadSHA256, m.PayloadSize)) return;
      extension(c, m);
      return;
    }
    daemonupdate::Manifest m;
    if (Error e = json::decode(*text, m)) return fault(c, "not a manifest: " + e.text());
    if (!announced(c, m.Version, m.PayloadURL, m.PayloadSHA256, m.PayloadSize)) return;
    const std::string file = joinPath(tree_, announcedPath(c, m.Version));
    auto platform = daemonPlatform(file);
    if (!platform) return fault(c, platform.error().text());
    good(c, velmorant::format(
                "version %d, %s is an executable for %s nodes with the announced digest and size",
                m.Version, announcedPath(c, m.Version), *platform));
  }

  bool foundAny() const { return found_; }

 private:
  void fault(const Channel& c, const std::string& what) {
    report_.faults.push_back(velmorant::format("%s: %s", c.manifest, what));
  }
  void good(const Channel& c, const std::string& what) {
    report_.good.push_back(velmorant::format("%s: %s", c.manifest, what));
  }

  bool signatureGood(const Channel& c, const std::string& manifestPath, const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    if (options_.publicKeys.empty()) {
      if (Error e = sign::checkExpiry(text, now)) {
        fault(c, e.text());
        return false;
      }
      return true;
    }
    auto signature = readFile(manifestPath + ".sig");
    if (!signature) {
      fault(c, "manifest signature missing: " + signature.error().text());
      return false;
    }
    if (Error e = sign::verifyManifest(text, *signature, options_.publicKeys, now)) {
      fault(c, e.text());
      return false;
    }
    return true;
  }

  // The version against the tree's folders; the URL, digest and size
  // against the file in the tree.
  bool announced(const Channel& c, std::int64_t version, const std::string& url,
                 const std::string& sha256, std::int64_t size) {
    if (!versionGood(c, version)) return false;
    const std::string rel = announcedPath(c, version);
    const std::string expectedURL =
        options_.baseURL.empty() ? "/" + rel : options_.baseURL + "/" + rel;
    if (options_.baseURL.empty() ? !hasSuffix(url, expectedURL) : url != expectedURL) {
      fault(c, velmorant::format("payload_url_string %q does not name %s", url,
                                 options_.baseURL.empty() ? rel : expectedURL));
      return false;
    }
    const std::string file = joinPath(tree_, rel);
    auto st = statPath(file);
    if (!st) {
      fault(c, velmorant::format("announced file %s: %v", rel, st.error()));
      return false;
    }
    if (!download::isSHA256Hex(trimmed(sha256))) {
      fault(c, velmorant::format("payload_sha256_string %q is not a SHA-256", sha256));
      return false;
    }
    if (size <= 0) {
      fault(c, velmorant::format("payload_size_int %d: nodes would not check the size", size));
      return false;
    }
    if (static_cast<std::int64_t>(st->st_size) != size) {
      fault(c, velmorant::format("%s is %d bytes, the manifest announces %d", rel,
                                 static_cast<std::int64_t>(st->st_size), size));
      return false;
    }
    auto digest = download::fileSHA256(file);
    if (!digest) {
      fault(c, digest.error().text());
      return false;
    }
    if (!equalFoldASCII(*digest, trimmed(sha256))) {
      fault(c, velmorant::format("%s has SHA-256 %s, the manifest announces %s", rel, *digest,
                                 sha256));
      return false;
    }
    return true;
  }

  bool versionGood(const Channel& c, std::int64_t version) {
    if (version <= 0) {
      fault(c, velmorant::format("version %d: a version must be above 0", version));
      return false;
    }
    const std::int64_t highest = highestVersionFolder(tree_, c);
    if (version < highest && !options_.allowDowngrade) {
      fault(c, velmorant::format(
                   "announces version %d below version %d the tree holds (%s/v%d): an old "
                   "manifest put back?",
                   version, highest, c.folder, highest));
      return false;
    }
    return true;
  }

  // The extension fields against the extension inside the archive.
  void extension(const Channel& c, const httpsupdate::HTTPSManifest& m) {
    const std::string rel = announcedPath(c, m.Version);
    auto scratch = makeTempDir(tempDirectory(), "velmorant-publish-verify-");
    if (!scratch) return fault(c, scratch.error().text());
    const std::string ext = joinPath(*scratch, "browser_extension_submitter");
    Error e = mkdirAll(ext);
    if (!e) e = extractExtensionMetadata(joinPath(tree_, rel), ext);
    if (!e) e = httpsupdate::verifyExtensionPayloadMatchesManifest(ext, m);
    (void)removeAll(*scratch);
    if (e) return fault(c, velmorant::format("%s: %v", rel, e));
    good(c, velmorant::format(
                "version %d, %s with the announced digest, size and extension %s build %d",
                m.Version, rel, m.ExtensionVersion, m.ExtensionBuild));
  }

  static Error extractExtensionMetadata(const std::string& archivePath, const std::string& ext) {
    auto zip = archive::ZipReader::open(archivePath);
    if (!zip) return zip.error();
    for (std::size_t i = 0; i < zip->size(); ++i) {
      auto member = zip->member(i);
      if (!member) return member.error();
      for (std::string_view name : {"manifest.json", "velmorant_extension_version.json"}) {
        if (member->name == "browser_extension_submitter/" + std::string(name)) {
          if (Error e = zip->extract(i, joinPath(ext, name), 0644)) return e;
        }
      }
    }
    return {};
  }

  void torrent(const Channel& c, const std::string& text) {
    torrentsync::ChannelManifest m;
    if (Error e = json::decode(text, m)) return fault(c, "not a manifest: " + e.text());
    if (!versionGood(c, m.Version)) return;
    const std::string rel = announcedPath(c, m.Version);
    auto meta = torrentsync::Metainfo::load(joinPath(tree_, rel));
    if (!meta) return fault(c, velmorant::format("metainfo %s: %v", rel, meta.error()));
    if (meta->name() != "WEBSERVER") {
      return fault(c, velmorant::format("%s names its content %q, nodes take only \"WEBSERVER\"",
                                        rel, meta->name()));
    }
    auto magnetHash = torrentsync::magnetInfoHashHex(m.Magnet);
    if (!magnetHash) return fault(c, magnetHash.error().text());
    if (*magnetHash != meta->infoHashHex()) {
      return fault(c, velmorant::format("the magnet link names info hash %s, %s has %s",
                                        *magnetHash, rel, meta->infoHashHex()));
    }
    if (!m.InfoHashHex.empty() && toLowerASCII(m.InfoHashHex) != meta->infoHashHex()) {
      return fault(c, velmorant::format("info_hash_hex %s differs from %s's %s", m.InfoHashHex, rel,
                                        meta->infoHashHex()));
    }
    const auto files = meta->files();
    std::vector<std::string> problems;
    if (files.size() != m.Files.size()) {
      problems.push_back(
          velmorant::format("lists %d files, %s holds %d", m.Files.size(), rel, files.size()));
    }
    for (std::size_t i = 0; i < std::min(files.size(), m.Files.size()); ++i) {
      const auto& listed = m.Files[i];
      if (listed.Path != files[i].path || listed.Size != files[i].size) {
        problems.push_back(velmorant::format("file %d is %q (%d bytes), %s has %q (%d bytes)",
                                             i + 1, listed.Path, listed.Size, rel, files[i].path,
                                             files[i].size));
      }
      if (listed.Sha256.size() != 64 || !download::isSHA256Hex(listed.Sha256) ||
          toLowerASCII(listed.Sha256) != listed.Sha256) {
        problems.push_back(
            velmorant::format("file %q: sha256 %q is not lower-case hexadecimal SHA-256",
                              listed.Path, listed.Sha256));
      }
    }
    if (!problems.empty()) return fault(c, joinStrings(problems, "; "));
    good(c, velmorant::format("version %d, %d files matching %s (info hash %s)", m.Version,
                              files.size(), rel, meta->infoHashHex()));
  }

  std::string tree_;
  const VerifyOptions& options_;
  VerifyReport& report_;
  bool found_ = false;
};

}  // namespace

VerifyReport verifyTree(const std::string& tree, const VerifyOptions& options) {
  VerifyReport report;
  if (!isDirectory(tree)) {
    report.faults.push_back(velmorant::format("%s is not a folder", tree));
    return report;
  }
  Checker checker(tree, options, report);
  for (const Channel* c : kChannels) checker.channel(*c);
  if (!checker.foundAny()) {
    report.faults.push_back(velmorant::format("%s holds no channel manifest (%s, %s, %s)", tree,
                                              kPayloadChannel.manifest, kDaemonChannel.manifest,
                                              kTorrentChannel.manifest));
  }
  return report;
}

}  // namespace velmorant::publish
