#include "publish/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>

#include "archive/zip.h"
#include "core/file_identity.h"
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

// The key, read and checked before anything is placed.
Result<std::optional<sign::PrivateKey>> loadKey(const Options& o) {
  if (o.keyFile.empty()) return std::optional<sign::PrivateKey>();
  auto pem = readFile(o.keyFile);
  if (!pem) return pem.error();
  auto key = sign::PrivateKey::fromPEM(*pem);
  if (!key) return Error::Wrap(o.keyFile, key.error());
  return std::optional<sign::PrivateKey>(std::move(*key));
}

// An error about a staged copy, worded with the path the publisher gave.
Error shownAs(const Error& e, const std::string& staged, const std::string& original) {
  std::string text = e.text();
  for (std::size_t at = text.find(staged); at != std::string::npos;
       at = text.find(staged, at + original.size())) {
    text.replace(at, staged.size(), original);
  }
  return Error::New(std::move(text));
}

// One publication into a tree, which changes the tree whole or not at all:
// the options, the key and the version are checked before anything is
// placed; the new version folder is made in a private staging folder beside
// the version folders (".v<N>-XXXXXX", made with a unique name) and renamed
// into place whole; then the signature and the manifest are written. When a
// step fails, what was placed is taken back: the version folder removed, an
// old signature put back, folders made for it removed. The tree's folder is
// locked meanwhile (lockTree), so two publications never interleave and no
// mirror copies from it half-way.
class Publication {
 public:
  Publication(const Channel& channel, const Options& o) : channel_(channel), o_(o) {}
  ~Publication() {
    if (!staging_.empty()) (void)removeAll(staging_);
    if (!committed_) undo();
  }
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  Error begin() {
    if (Error e = checkOptions(o_)) return e;
    auto key = loadKey(o_);
    if (!key) return key.error();
    key_ = std::move(*key);
    if (Error e = checkVersion(channel_, o_)) return e;
    const std::string channelDir = joinPath(o_.tree, channel_.folder);
    for (std::string p = channelDir; !pathExists(p);) {
      made_.push_back(p);
      const std::string parent = dirName(p);
      if (parent == p) break;
      p = parent;
    }
    if (Error e = mkdirAll(channelDir)) return e;
    auto lock = lockTree(o_.tree, TreeUse::Publish);
    if (!lock) return lock.error();
    lock_ = std::move(*lock);
    // Checked again under the lock: a publication that ended meanwhile counts.
    if (Error e = checkVersion(channel_, o_)) return e;
    auto staging = makeTempDir(channelDir, velmorant::format(".v%d-", o_.version));
    if (!staging) return staging.error();
    staging_ = *staging;
    return mkdirAll(sourceDir(), 0700);
  }

  // Where the release's files are copied to be read: removed before the
  // version folder goes into place.
  std::string sourceDir() const { return joinPath(staging_, "source"); }
  // Where the announced file is made.
  std::string stagedFile() const { return joinPath(staging_, channel_.file); }
  std::string versionFolder() const {
    return joinPath(o_.tree, channel_.folder, velmorant::format("v%d", o_.version));
  }

  // Puts the staged version folder into place, whose file out describes,
  // unless the version is there already: with the same content (as `same`
  // decides) it is kept, with other content the publication is refused.
  // Nodes at that version would never take other bytes.
  Error place(Published& out, const std::function<bool(const std::string& placed)>& same) {
    out.file = announcedPath(channel_, o_.version);
    const std::string target = joinPath(o_.tree, out.file);
    if (pathExists(target)) {
      if (!same(target)) {
        return errorf(
            "%s channel: version %d is already published in %s with other content; "
            "publish a higher version",
            channel_.label, o_.version, o_.tree);
      }
      auto digest = download::fileSHA256(target);
      if (!digest) return digest.error();
      auto st = statPath(target);
      if (!st) return st.error();
      out.sha256 = *digest;
      out.size = static_cast<std::int64_t>(st->st_size);
      out.fileKept = true;
      return {};
    }
    if (Error e = removeAll(sourceDir())) return e;
    {
      auto f = openFile(stagedFile(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (!f) return f.error();
      if (Error e = syncFile(f->get(), stagedFile())) return e;
    }
    syncDirectory(staging_);
    if (::chmod(staging_.c_str(), kDirMode) != 0) return Error::Sys("chmod", staging_, errno);
    // A folder left empty by an interrupted publication is replaced; one
    // holding anything is not.
    if (Error e = renamePath(staging_, versionFolder())) {
      return errorf("%s channel: %s holds files of another publication; publish a higher version (%v)",
                    channel_.label, versionFolder(), e);
    }
    placed_ = versionFolder();
    staging_.clear();
    syncDirectory(dirName(placed_));
    return {};
  }

  // Signs the manifest and writes its signature, then the manifest itself;
  // the publication is complete once both are in place.
  Error announce(json::Value manifest, Published& out) {
    if (!o_.expires.empty()) manifest["expires_utc_string"] = o_.expires;
    out.manifestText = json::dump(manifest);
    const std::string manifestPath = joinPath(o_.tree, channel_.manifest);
    const std::string sigPath = manifestPath + ".sig";
    auto oldSignature = readFile(sigPath);
    if (auto st = lstatPath(sigPath)) oldSignatureTime_ = modificationTime(*st);
    if (key_) {
      const std::string signature = sign::base64Encode(key_->sign(out.manifestText)) + "\n";
      signatureReplaced_ = true;
      oldSignature_ = oldSignature ? std::optional<std::string>(*oldSignature) : std::nullopt;
      if (Error e = writeManifestFile(sigPath, signature)) return e;
      out.signedManifest = true;
    } else if (oldSignature) {
      signatureReplaced_ = true;
      oldSignature_ = *oldSignature;
      if (Error e = removePath(sigPath)) return e;
    }
    if (Error e = writeManifestFile(manifestPath, out.manifestText)) return e;
    committed_ = true;
    return {};
  }

 private:
  void undo() {
    const std::string sigPath = joinPath(o_.tree, channel_.manifest) + ".sig";
    if (signatureReplaced_) {
      if (oldSignature_) {
        // Put back as it was, its time too: a copy of the tree sees no change.
        (void)writeFileDurablyWith(sigPath, kFileMode, [&](int fd, const std::string& tmp) {
          if (Error e = writeAll(fd, *oldSignature_, tmp)) return e;
          const timespec times[2] = {{0, UTIME_OMIT}, oldSignatureTime_};
          (void)::futimens(fd, times);
          return Error();
        });
      } else {
        (void)removePath(sigPath);
      }
    }
    if (!placed_.empty()) {
      (void)removeAll(placed_);
      syncDirectory(dirName(placed_));
    }
    for (const std::string& dir : made_) ::rmdir(dir.c_str());
  }

  const Channel& channel_;
  const Options& o_;
  std::optional<sign::PrivateKey> key_;
  std::vector<std::string> made_;  // deepest first
  UniqueFd lock_;
  std::string staging_;
  std::string placed_;
  bool signatureReplaced_ = false;
  std::optional<std::string> oldSignature_;
  timespec oldSignatureTime_{};
  bool committed_ = false;
};

// What the payload and the daemon manifests both say of their file.
json::Value fileManifest(const Options& o, const Published& out) {
  json::Value manifest = json::Value::object();
  manifest["version_int"] = o.version;
  manifest["payload_url_string"] = o.baseURL + "/" + out.file;
  manifest["payload_sha256_string"] = out.sha256;
  manifest["payload_size_int"] = out.size;
  return manifest;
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
  Publication pub(kPayloadChannel, o);
  if (Error e = pub.begin()) return e;
  std::vector<archive::NewMember> members;
  for (std::string_view top : {"WEBSERVER", "browser_extension_submitter"}) {
    const std::string topDir = joinPath(dir, top);
    if (!isDirectory(topDir)) return errorf("%s is not a folder: a payload holds %s/", topDir, top);
    const std::string staged = joinPath(pub.sourceDir(), top);
    if (Error e = mkdirAll(staged, 0700)) return e;
    members.push_back({std::string(top) + "/", {}, 0755});
    auto entries = collectRelease(topDir, std::string(top) + "/", {}, staged);
    if (!entries) return entries.error();
    for (const ReleaseEntry& e : *entries) {
      members.push_back({e.path, e.directory ? std::string() : e.staged,
                         static_cast<mode_t>(e.directory || e.executable ? 0755 : 0644)});
    }
  }
  // Checked on the copies, which are what the archive holds.
  const std::string extensionDir = joinPath(pub.sourceDir(), "browser_extension_submitter");
  auto extension = extensionFields(extensionDir);
  if (!extension) {
    return shownAs(extension.error(), extensionDir, joinPath(dir, "browser_extension_submitter"));
  }

  Published out;
  out.channel = &kPayloadChannel;
  if (Error e = archive::writeZip(pub.stagedFile(), members)) return e;
  auto digest = download::fileSHA256(pub.stagedFile());
  if (!digest) return digest.error();
  auto st = statPath(pub.stagedFile());
  if (!st) return st.error();
  out.sha256 = *digest;
  out.size = static_cast<std::int64_t>(st->st_size);
  if (Error e = pub.place(out, [&](const std::string& placed) {
        auto old = download::fileSHA256(placed);
        return old && *old == out.sha256;
      })) {
    return e;
  }

  json::Value manifest = fileManifest(o, out);
  manifest["extension_version_string"] = extension->ExtensionVersion;
  manifest["extension_build_int"] = extension->ExtensionBuild;
  if (Error e = pub.announce(std::move(manifest), out)) return e;
  return out;
}

Result<Published> publishDaemon(const std::string& executable, const Options& o) {
  Publication pub(kDaemonChannel, o);
  if (Error e = pub.begin()) return e;
  auto copy = collectFile(executable, pub.stagedFile());
  if (!copy) return copy.error();
  if (!copy->executable) {
    return errorf("%s is not executable (no execute permission)", executable);
  }
  // Checked on the copy, which is what nodes get.
  auto platform = daemonPlatform(pub.stagedFile());
  if (!platform) return shownAs(platform.error(), pub.stagedFile(), executable);

  Published out;
  out.channel = &kDaemonChannel;
  out.platform = *platform;
  out.sha256 = copy->sha256;
  out.size = copy->size;
  if (Error e = pub.place(out, [&](const std::string& placed) {
        auto old = download::fileSHA256(placed);
        return old && *old == out.sha256;
      })) {
    return e;
  }
  if (Error e = pub.announce(fileManifest(o, out), out)) return e;
  return out;
}

Result<Published> publishTorrent(const std::string& dir, const Options& o) {
  Publication pub(kTorrentChannel, o);
  if (Error e = pub.begin()) return e;
  // The sync takes the torrent's top folder as WEBSERVER.
  std::string content = cleanPath(dir);
  if (baseName(content) != "WEBSERVER") content = joinPath(content, "WEBSERVER");
  if (!isDirectory(content)) {
    return errorf("%s is not a folder named WEBSERVER nor holds one", dir);
  }
  // Every digest, size and piece hash comes from the one copy of each file.
  const std::string staged = joinPath(pub.sourceDir(), "WEBSERVER");
  if (Error e = mkdirAll(staged, 0700)) return e;
  Exclusions exclusions;
  exclusions.nodeOwned = true;
  auto entries = collectRelease(content, "", exclusions, staged);
  if (!entries) return entries.error();
  if (Error e = checkNamesDifferBeyondCase(*entries)) return e;
  std::vector<torrentsync::TorrentFile> files;
  json::Value listed = json::Value::array();
  for (const ReleaseEntry& e : *entries) {
    if (e.directory) continue;
    files.push_back({e.path, e.size});
    json::Value f = json::Value::object();
    f["path"] = e.path;
    f["sha256"] = e.sha256;
    f["size"] = e.size;
    listed.push_back(std::move(f));
  }
  auto torrent = torrentsync::createTorrent(staged, files);
  if (!torrent) return shownAs(torrent.error(), staged, content);

  Published out;
  out.channel = &kTorrentChannel;
  {
    auto f = openFile(pub.stagedFile(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    if (!f) return f.error();
    if (Error e = writeAll(f->get(), torrent->metainfo, pub.stagedFile())) return e;
    if (Error e = f->close(pub.stagedFile())) return e;
  }
  download::Sha256 sha;
  sha.update(torrent->metainfo);
  out.sha256 = sha.hexDigest();
  out.size = static_cast<std::int64_t>(torrent->metainfo.size());
  // The same content gives the same info hash whenever it was made.
  if (Error e = pub.place(out, [&](const std::string& placed) {
        auto old = torrentsync::Metainfo::load(placed);
        return old && old->infoHashHex() == torrent->infoHashHex;
      })) {
    return e;
  }
  out.magnet = torrent->magnet;

  json::Value manifest = json::Value::object();
  manifest["version"] = o.version;
  manifest["magnet"] = torrent->magnet;
  manifest["info_hash_hex"] = torrent->infoHashHex;
  manifest["files"] = std::move(listed);
  if (Error e = pub.announce(std::move(manifest), out)) return e;
  return out;
}

}  // namespace velmorant::publish
