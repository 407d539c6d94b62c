/*
 * Publishes a release into an update tree over one of three channels: a zipped payload, a daemon
 * executable or a torrent. Each publish function checks its options and input, puts the file into
 * its version folder, and ends in announce, so the manifest is written after the file it describes
 * is in place. A Published value is filled on the way: prepareVersionFolder gives it the relative
 * path, describeFile the digest and size. fileManifest reads all three, so it has to run after
 * them. A version that already holds the same content is kept, and one with other content is
 * refused.
 */
#include "publish/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "archive/zip.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "deploy/deployment.h"
#include "download/sha256.h"
#include "httpsupdate/extension.h"
#include "sign/ed25519.h"
#include "torrentsync/client.h"
#include "torrentsync/manifest.h"

namespace velmorant::publish {

namespace {

// Runs first in each publish function, so bad options fail before the tree is touched. The expiry
// may be empty; one that is given must parse and lie after the current time, and a time equal to
// now is refused too.
Error checkOptions(const Options& o) {
  if (o.version <= 0) return errorf("version %d: a version must be above 0", o.version);
  if (o.tree.empty()) return Error::New("no tree given (-out)");
  if (!hasPrefix(o.baseURL, "https://") && !hasPrefix(o.baseURL, "http://")) {
    return errorf("base URL %q is not an http or https URL", o.baseURL);
  }
  if (!o.expires.empty()) {
    auto at = parseRFC3339(o.expires);
    if (!at) return errorf("expiry %q is not an RFC 3339 time", o.expires);
    if (*at <= std::chrono::system_clock::now()) {
      return errorf("expiry %s has passed: nodes would refuse the manifest", o.expires);
    }
  }
  return {};
}

// The tree must not go back in time unless the publisher says so.
Error checkVersion(const Channel& channel, const Options& o) {
  // The larger of the two counts, so a version folder without a manifest also blocks lower
  // versions. With 7 announced and a folder for 9, version 8 is refused, while 9 passes here and
  // is left to the caller's comparison of contents.
  const std::int64_t current =
      std::max(announcedVersion(o.tree, channel), highestVersionFolder(o.tree, channel));
  if (o.version < current && !o.allowDowngrade) {
    return errorf(
        "%s channel: version %d is below version %d already in %s; nodes never go back "
        "(-allow-downgrade publishes it anyway)",
        channel.label, o.version, current, o.tree);
  }
  return {};
}

// The digest and size a manifest announces for the file at path.
Error describeFile(const std::string& path, Published& out) {
  // The file is read for its digest and then looked up again for its size, so it must not change
  // in between, or the manifest would announce a pair that fits no file.
  auto digest = download::fileSHA256(path);
  if (!digest) return digest.error();
  auto st = statPath(path);
  if (!st) return st.error();
  out.sha256 = *digest;
  out.size = static_cast<std::int64_t>(st->st_size);
  return {};
}

// Moves the file made at tmp to its place, unless that holds the same bytes
// already; a version already published with other bytes is never replaced:
// nodes at that version would never take the new ones.
Error placeFile(const Channel& channel, const Options& o, const std::string& tmp,
                const std::string& target, Published& out) {
  // The digest is taken from the temporary file because the comparison below needs it. A rename
  // leaves the bytes alone, so the same values describe the target afterwards.
  if (Error e = describeFile(tmp, out)) {
    (void)removePath(tmp);
    return e;
  }
  out.fileKept = false;
  if (pathExists(target)) {
    // An existing file that cannot be hashed counts as different: the publish is refused and the
    // file stays as it is.
    auto old = download::fileSHA256(target);
    if (old && *old == out.sha256) {
      out.fileKept = true;
      return removePath(tmp);
    }
    (void)removePath(tmp);
    return errorf(
        "%s channel: version %d is already published in %s with other content; "
        "publish a higher version",
        channel.label, o.version, o.tree);
  }
  if (Error e = renamePath(tmp, target)) return e;
  // Syncs the folder that holds the new name before announce writes a manifest pointing to it.
  syncDirectory(dirName(target));
  return {};
}

// The name stays in the target's folder, so the later rename does not cross file systems, and the
// process id keeps two publishers running on one machine apart. For process 812, "a.zip" gives
// "a.zip.812.tmp".
std::string temporaryBeside(const std::string& target) {
  return velmorant::format("%s.%d.tmp", target, static_cast<std::int64_t>(::getpid()));
}

// The manifest with its expiry, written signature first, then the manifest,
// each replaced by a rename.
Error announce(const Channel& channel, const Options& o, json::Value manifest, Published& out) {
  // The expiry must go in before the dump: the dumped text is both what gets signed and what gets
  // written, so a field added later would be in neither.
  if (!o.expires.empty()) manifest["expires_utc_string"] = o.expires;
  out.manifestText = json::dump(manifest);
  const std::string manifestPath = joinPath(o.tree, channel.manifest);
  const std::string sigPath = manifestPath + ".sig";
  if (!o.keyFile.empty()) {
    // A key that cannot be read or parsed returns here, before the signature or the manifest in
    // the tree has been changed.
    auto pem = readFile(o.keyFile);
    if (!pem) return pem.error();
    auto key = sign::PrivateKey::fromPEM(*pem);
    if (!key) return Error::Wrap(o.keyFile, key.error());
    const std::string signature = sign::base64Encode(key->sign(out.manifestText)) + "\n";
    if (auto w = writeFileDurably(sigPath, signature)) return w.error;
    out.signedManifest = true;
  } else if (pathExists(sigPath)) {
    // A signature left from an earlier signed publish was made over the old text and would not
    // match the unsigned manifest written next.
    if (Error e = removePath(sigPath)) return e;
  }
  // This is the last write of a publish; a failure at an earlier step leaves the previous manifest
  // in place.
  if (auto w = writeFileDurably(manifestPath, out.manifestText)) return w.error;
  return {};
}

// What the payload and the daemon manifests both say of their file.
json::Value fileManifest(const Options& o, const Published& out) {
  json::Value manifest = json::Value::object();
  manifest["version_int"] = o.version;
  manifest["payload_url_string"] = o.baseURL + "/" + out.file;
  manifest["payload_sha256_string"] = out.sha256;
  manifest["payload_size_int"] = out.size;
  return manifest;
}

// Sets relFile to the path below the tree, from which the URL is built, and returns the same path
// joined to the tree. The version check comes before the folder is made, so a refused version
// leaves no new folder for later checks to count.
Result<std::string> prepareVersionFolder(const Channel& channel, const Options& o,
                                         std::string& relFile) {
  if (Error e = checkVersion(channel, o)) return e;
  relFile = announcedPath(channel, o.version);
  const std::string target = joinPath(o.tree, relFile);
  if (Error e = mkdirAll(dirName(target))) return e;
  return target;
}

// The extension's version and build as its own metadata gives them, checked
// against its manifest.json the way nodes check them.
Result<httpsupdate::HTTPSManifest> extensionFields(const std::string& extensionDir) {
  for (auto name : httpsupdate::kExtensionFiles) {
    const std::string path = joinPath(extensionDir, name);
    if (!pathExists(path))
      return errorf("%s missing: nodes would repair the extension forever", path);
  }
  httpsupdate::extensionVersionDocument meta;
  const std::string metaPath = joinPath(extensionDir, "velmorant_extension_version.json");
  if (Error e = httpsupdate::readJSONDocument(metaPath, meta)) {
    return errorf("read extension version metadata: %w", e);
  }
  // The fields come from the metadata alone and are then checked against the extension folder.
  // publishPayload announces these same values, so the manifest carries what was verified here.
  httpsupdate::HTTPSManifest fields;
  fields.ExtensionVersion = trimmed(meta.ExtensionVersion);
  fields.ExtensionBuild = meta.ExtensionBuild;
  if (fields.ExtensionBuild <= 0) {
    return errorf("%s: extension_build_int must be above 0", metaPath);
  }
  if (Error e = httpsupdate::verifyExtensionPayloadMatchesManifest(extensionDir, fields)) return e;
  return fields;
}

// A torrent holding two files whose paths differ only in letter case cannot
// be applied on a case-insensitive volume (macOS's default): both are written
// into one file, whose digest then fails for one of them at every attempt.
// Folders so named merely share one folder there.
Error checkNamesDifferBeyondCase(const std::vector<ReleaseEntry>& entries) {
  // Maps each lowercased path to the original spelling, by pointer into entries, which outlives
  // the map. "img/A.png" after "img/a.png" finds the key taken, and the message can name both as
  // they were written.
  std::unordered_map<std::string, const std::string*> seen;
  for (const ReleaseEntry& e : entries) {
    if (e.directory) continue;
    auto [it, added] = seen.emplace(toLowerASCII(e.path), &e.path);
    if (!added) {
      return errorf(
          "%s and %s differ only in letter case: nodes on a case-insensitive volume could never "
          "apply the torrent",
          *it->second, e.path);
    }
  }
  return {};
}

}  // namespace

// Ends without a slash because fileManifest adds its own between the base and the file's path.
std::string defaultBaseURL() {
  return velmorant::format("https://%s/updates", deploy::current().origin.host);
}

Result<Published> publishPayload(const std::string& dir, const Options& o) {
  if (Error e = checkOptions(o)) return e;
  std::vector<archive::NewMember> members;
  for (std::string_view top : {"WEBSERVER", "browser_extension_submitter"}) {
    const std::string topDir = joinPath(dir, top);
    if (!isDirectory(topDir)) return errorf("%s is not a folder: a payload holds %s/", topDir, top);
    // The top folder gets a member of its own, with an empty source like the folders collected
    // below it.
    members.push_back({std::string(top) + "/", {}, 0755});
    auto entries = collectRelease(topDir, std::string(top) + "/", {});
    if (!entries) return entries.error();
    for (const ReleaseEntry& e : *entries) {
      // Modes are reduced to two values: a file of mode 0640 that is not marked executable is
      // stored as 0644.
      members.push_back({e.path, e.directory ? std::string() : e.source,
                         static_cast<mode_t>(e.directory || e.executable ? 0755 : 0644)});
    }
  }
  // Checked before prepareVersionFolder, so an extension that fails leaves the tree unchanged.
  auto extension = extensionFields(joinPath(dir, "browser_extension_submitter"));
  if (!extension) return extension.error();

  Published out;
  out.channel = &kPayloadChannel;
  auto target = prepareVersionFolder(kPayloadChannel, o, out.file);
  if (!target) return target.error();
  const std::string tmp = temporaryBeside(*target);
  if (Error e = archive::writeZip(tmp, members)) {
    (void)removePath(tmp);
    return e;
  }
  if (Error e = placeFile(kPayloadChannel, o, tmp, *target, out)) return e;

  json::Value manifest = fileManifest(o, out);
  manifest["extension_version_string"] = extension->ExtensionVersion;
  manifest["extension_build_int"] = extension->ExtensionBuild;
  if (Error e = announce(kPayloadChannel, o, std::move(manifest), out)) return e;
  return out;
}

Result<Published> publishDaemon(const std::string& executable, const Options& o) {
  if (Error e = checkOptions(o)) return e;
  auto st = statPath(executable);
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode)) return errorf("%s is not a regular file", executable);
  // One execute bit of the three is enough: mode 0100 passes, 0644 does not.
  if ((st->st_mode & 0111) == 0) {
    return errorf("%s is not executable (no execute permission)", executable);
  }
  if (Error e = checkExecutableImage(executable)) return e;

  Published out;
  out.channel = &kDaemonChannel;
  auto target = prepareVersionFolder(kDaemonChannel, o, out.file);
  if (!target) return target.error();
  const std::string tmp = temporaryBeside(*target);
  {
    auto from = openFile(executable, O_RDONLY | O_CLOEXEC);
    if (!from) return from.error();
    // O_TRUNC empties a leftover temporary file from an earlier process that had the same id.
    auto to = openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (!to) return to.error();
    Error e = copyFileContents(from->get(), to->get(), executable, tmp);
    // The bytes are flushed before placeFile renames the file, so a crash cannot leave the final
    // name on unwritten data.
    if (!e && ::fsync(to->get()) != 0) e = Error::Sys("sync", tmp, errno);
    // The file is closed even after a failed copy or sync, but the close error is reported only
    // when nothing failed earlier, so the first cause is kept.
    Error closed = to->close(tmp);
    if (!e) e = closed;
    if (e) {
      (void)removePath(tmp);
      return e;
    }
  }
  if (Error e = placeFile(kDaemonChannel, o, tmp, *target, out)) return e;
  if (Error e = announce(kDaemonChannel, o, fileManifest(o, out), out)) return e;
  return out;
}

Result<Published> publishTorrent(const std::string& dir, const Options& o) {
  if (Error e = checkOptions(o)) return e;
  // The sync takes the torrent's top folder as WEBSERVER.
  std::string content = cleanPath(dir);
  // Both the folder itself and its parent are accepted: "/r" and "/r/WEBSERVER" lead to the same
  // content path.
  if (baseName(content) != "WEBSERVER") content = joinPath(content, "WEBSERVER");
  if (!isDirectory(content)) {
    return errorf("%s is not a folder named WEBSERVER nor holds one", dir);
  }
  Exclusions exclusions;
  exclusions.nodeOwned = true;
  auto entries = collectRelease(content, "", exclusions);
  if (!entries) return entries.error();
  if (Error e = checkNamesDifferBeyondCase(*entries)) return e;
  std::vector<torrentsync::TorrentFile> files;
  json::Value listed = json::Value::array();
  for (const ReleaseEntry& e : *entries) {
    if (e.directory) continue;
    auto digest = download::fileSHA256(e.source);
    if (!digest) return digest.error();
    // One pass fills both the torrent's file list and the manifest's, so they name the same files
    // in the same order. Folders are in neither.
    files.push_back({e.path, e.size});
    json::Value f = json::Value::object();
    f["path"] = e.path;
    f["sha256"] = *digest;
    f["size"] = e.size;
    listed.push_back(std::move(f));
  }
  auto torrent = torrentsync::createTorrent(content, files);
  if (!torrent) return torrent.error();

  Published out;
  out.channel = &kTorrentChannel;
  auto target = prepareVersionFolder(kTorrentChannel, o, out.file);
  if (!target) return target.error();
  if (pathExists(*target)) {
    // The same content gives the same info hash whenever it was made.
    auto old = torrentsync::Metainfo::load(*target);
    // A torrent file that cannot be loaded is treated as other content and is not overwritten.
    if (!old || old->infoHashHex() != torrent->infoHashHex) {
      return errorf(
          "torrent channel: version %d is already published in %s with other "
          "content; publish a higher version",
          o.version, o.tree);
    }
    out.fileKept = true;
  } else {
    if (auto w = writeFileDurably(*target, torrent->metainfo)) return w.error;
  }
  // Describes the file in the tree, not the torrent just created: when an older one was kept, its
  // bytes may differ although the info hash is equal.
  if (Error e = describeFile(*target, out)) return e;
  out.magnet = torrent->magnet;

  // Built without fileManifest: the torrent is announced by magnet and info hash, and digests and
  // sizes are given for the content files instead.
  json::Value manifest = json::Value::object();
  manifest["version"] = o.version;
  manifest["magnet"] = torrent->magnet;
  manifest["info_hash_hex"] = torrent->infoHashHex;
  manifest["files"] = std::move(listed);
  if (Error e = announce(kTorrentChannel, o, std::move(manifest), out)) return e;
  return out;
}

}  // namespace velmorant::publish
