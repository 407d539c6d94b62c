#include "publish/mirror.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "core/text.h"
#include "deploy/deployment.h"
#include "download/sha256.h"
#include "publish/tree.h"

namespace velmorant::publish {

namespace {

constexpr std::string_view kDependencyEntry = "velmorant_webserver_payload";

// Copies from to a new file beside to, renamed over it once complete.
Error copyFile(const std::string& from, const std::string& to) {
  auto in = openFile(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!in) return in.error();
  auto w = writeFileDurablyWith(to, kFileMode, [&](int fd, const std::string& tmp) {
    return copyFileContents(in->get(), fd, from, tmp);
  });
  return w.error;
}

// Whether both files hold the same bytes.
bool sameContent(const std::string& a, const std::string& b) {
  auto sa = lstatPath(a);
  auto sb = lstatPath(b);
  if (!sa || !sb || !S_ISREG(sa->st_mode) || !S_ISREG(sb->st_mode) ||
      sa->st_size != sb->st_size) {
    return false;
  }
  auto da = download::fileSHA256(a);
  auto db = download::fileSHA256(b);
  return da && db && *da == *db;
}

struct Rounds {
  std::vector<std::string> files, signatures, manifests;  // relative paths
};

Error listTree(const std::string& tree, const std::string& rel, Rounds& out) {
  const std::string dir = joinPath(tree, rel);
  auto names = listDirectory(dir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (hasPrefix(name, ".")) continue;
    const std::string entry = joinPath(rel, name);
    auto st = lstatPath(joinPath(tree, entry));
    if (!st) return st.error();
    if (S_ISLNK(st->st_mode)) {
      return errorf("%s is a symbolic link: a published tree holds files and folders only",
                    joinPath(tree, entry));
    }
    if (S_ISDIR(st->st_mode)) {
      if (Error e = listTree(tree, entry, out)) return e;
    } else if (!S_ISREG(st->st_mode)) {
      return errorf("%s is not a regular file", joinPath(tree, entry));
    } else if (rel.empty() && hasSuffix(name, ".sig")) {
      out.signatures.push_back(entry);
    } else if (rel.empty() && hasSuffix(name, ".json")) {
      out.manifests.push_back(entry);
    } else {
      out.files.push_back(entry);
    }
  }
  return {};
}

}  // namespace

Result<PlacedDependency> placeDependency(const std::string& tree, std::int64_t version) {
  const std::string rel = announcedPath(kPayloadChannel, version);
  const std::string archive = joinPath(tree, rel);
  auto st = lstatPath(archive);
  if (!st) return errorf("payload version %d: %v (publish it with the payload command first)",
                         version, st.error());
  auto lock = lockTree(tree, TreeUse::Publish);
  if (!lock) return lock.error();
  auto digest = download::fileSHA256(archive);
  if (!digest) return digest.error();
  PlacedDependency out;
  out.sha256 = *digest;
  out.size = static_cast<std::int64_t>(st->st_size);
  out.file = velmorant::format("dependencies/%s/%s", out.sha256, kPayloadChannel.file);
  const std::string target = joinPath(tree, out.file);
  out.kept = sameContent(archive, target);
  if (!out.kept) {
    const std::string folder = dirName(target);
    const bool made = !pathExists(folder);
    if (Error e = mkdirAll(folder)) return e;
    if (Error e = copyFile(archive, target)) {
      if (made) (void)removeAll(folder);
      return e;
    }
  }

  const deploy::Deployment& d = deploy::current();
  auto url = [&](std::string_view host) {
    return velmorant::format("https://%s/updates/%s", host, out.file);
  };
  json::Value urls = json::Value::array();
  for (const auto& h : d.gatewayHosts()) urls.push_back(url(h.host));
  for (const auto& h : d.gatewayHosts()) urls.push_back(url(h.ipv4));
  out.entry = json::Value::object();
  out.entry["key_string"] = std::string(kDependencyEntry);
  out.entry["filename_string"] = std::string(kPayloadChannel.file);
  out.entry["cache_key_string"] = std::string(kDependencyEntry);
  out.entry["sha256_string"] = out.sha256;
  out.entry["size_int"] = out.size;
  out.entry["url_string"] = url(d.origin.host);
  out.entry["urls_list"] = std::move(urls);
  out.entry["yandex_public_keys_list"] = json::Value::array();
  return out;
}

Result<MirrorReport> mirrorTree(const std::string& tree, const std::string& dest) {
  if (!isDirectory(tree)) return errorf("%s is not a folder", tree);
  if (cleanPath(absolutePath(tree)) == cleanPath(absolutePath(dest))) {
    return errorf("%s is the tree itself", dest);
  }
  auto reading = lockTree(tree, TreeUse::CopyFrom);
  if (!reading) return reading.error();
  if (Error e = mkdirAll(dest)) return e;
  auto writing = lockTree(dest, TreeUse::CopyInto);
  if (!writing) return writing.error();
  Rounds rounds;
  if (Error e = listTree(tree, "", rounds)) return e;
  if (rounds.manifests.empty()) {
    return errorf("%s holds no channel manifest: is it a published tree?", tree);
  }
  MirrorReport report;
  for (const auto* round : {&rounds.files, &rounds.signatures, &rounds.manifests}) {
    const bool announcement = round != &rounds.files;
    for (const std::string& rel : *round) {
      const std::string from = joinPath(tree, rel);
      const std::string to = joinPath(dest, rel);
      if (sameContent(from, to)) {
        ++report.unchanged;
        continue;
      }
      if (Error e = mkdirAll(dirName(to))) return e;
      if (announcement) {
        auto text = readFile(from);
        if (!text) return text.error();
        if (Error e = writeManifestFile(to, *text)) return e;
      } else if (Error e = copyFile(from, to)) {
        return e;
      }
      ++report.copied;
    }
  }
  return report;
}

}  // namespace velmorant::publish
