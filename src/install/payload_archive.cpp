/*
 * Unpacks the payload into a scratch directory, checks it, and swaps its trees into place by
 * removing the old directory and renaming the new one. The order matters: the checks come before
 * the first removal, and the default configuration is written only once the new WEBSERVER stands.
 * The swaps are not one transaction, so a later failure leaves the earlier ones done. Removal is
 * retried with pauses, since a swap cannot go ahead while the old tree remains.
 */
#include "install/payload_archive.h"

#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "install/unzip.h"
#include "layout/paths.h"
#include "webservercfg/config.h"

namespace velmorant::install {

namespace {

constexpr std::string_view kWebserverTop = "WEBSERVER";
constexpr std::string_view kExtensionTop = "browser_extension_submitter";
constexpr std::string_view kDeveloperExtensionTop = "velmorant_developer_extension";

// Returns the text as a quoted JSON string with its escapes, so that a quote or backslash in a
// value cannot break the handwritten document.
std::string jsonText(std::string_view s) { return json::dump(json::Value(std::string(s))); }

// Removes the scratch directory however the installation ends.
class ScratchDir {
 public:
  // Takes over the path: the directory is removed when this object goes out of scope, which covers
  // the early returns. Copying is disabled because a copy's destructor would delete the directory
  // while the other still uses it. A destructor cannot return an error, so a failed removal is
  // ignored.
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  ~ScratchDir() { (void)removeAll(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The target has to go first because a directory cannot be renamed over one that has contents.
// Until the rename succeeds there is nothing at the target, and if it fails the old tree is
// already gone.
Error replaceDir(const std::string& from, const std::string& to) {
  if (Error e = removeDirRetry(to)) return e;
  return renamePath(from, to);
}

}  // namespace

std::string firstWebserverConfig() {
  // Written by hand rather than through the codec: this document keeps arrays
  // of scalars on one line, which the codec's writer does not.
  const std::string origin = webservercfg::originBaseURL();
  std::string s;
  s += "{\n";
  s += "  \"host\": \"127.0.0.1\",\n";
  s += "  \"port\": 7332,\n";
  s += "  \"dashboard_path\": \"/webserver/\",\n";
  s += "  \"gateway_base_url_string\": " + jsonText(origin) + ",\n";
  s += "  \"gateway_endpoints_list\": [\n";
  const auto endpoints = webservercfg::defaultGatewayEndpoints();
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto& g = endpoints[i];
    s += "    {\n";
    s += "      \"gateway_key_string\": " + jsonText(g.GatewayKey) + ",\n";
    s += "      \"gateway_name_string\": " + jsonText(g.GatewayName) + ",\n";
    s += "      \"gateway_region_string\": " + jsonText(g.GatewayRegion) + ",\n";
    s += "      \"base_url_string\": " + jsonText(g.BaseURL) + ",\n";
    s += "      \"priority_int\": " + std::to_string(g.Priority) + "\n";
    // JSON allows no comma after the last element: with two endpoints, i = 0 ends in "}," and i =
    // 1 in "}". An empty list adds no lines and still gives a valid array.
    s += i + 1 < endpoints.size() ? "    },\n" : "    }\n";
  }
  s += "  ],\n";
  s += "  \"node_name_string\": \"Velmorant Desktop Node\",\n";
  s += "  \"media_roots\": [],\n";
  s += "  \"user_name\": \"\",\n";
  s += "  \"sync_roots\": [\".\"],\n";
  s += "  \"torrent_ignore_file\": \"webserver.torrentignore\",\n";
  s += "  \"torrent\": {\n";
  s += "    \"enabled\": false,\n";
  s += "    \"seed\": false,\n";
  s += "    \"torrent_file\": \"webserver.torrent\",\n";
  s += "    \"channel_file\": \"channel.json\",\n";
  s += "    \"listen_port\": 42069,\n";
  s += "    \"bootstrap_peers\": [],\n";
  s += "    \"poll_seconds\": 15,\n";
  s += "    \"no_dht\": true\n";
  s += "  },\n";
  s += "  \"updates\": {\n";
  s += "    \"enabled\": true,\n";
  s += "    \"channel_url_string\": " + jsonText(origin + "/updates/velmorant-node-channel.json") +
       ",\n";
  s += "    \"poll_seconds_int\": 10\n";
  s += "  },\n";
  s += "  \"daemon_updates\": {\n";
  s += "    \"enabled\": true,\n";
  s +=
      "    \"channel_url_string\": " + jsonText(origin + "/updates/velmorant-daemon-channel.json") +
      ",\n";
  s += "    \"poll_seconds_int\": 30\n";
  s += "  }\n";
  s += "}\n";
  return s;
}

Error installPayloadArchive(const std::string& archive, const std::string& root,
                            const std::string& webDir, const std::string& extDir,
                            const std::string& devExtDir) {
  // Placed below the install root so that the later renames normally stay within one file system.
  auto made = makeTempDir(layout::runtimeDir(root), "initial-payload-");
  if (!made) return made.error();
  ScratchDir scratch(*made);

  if (Error e = unzipArchive(archive, scratch.path())) return e;

  const std::string unpackedWeb = joinPath(scratch.path(), kWebserverTop);
  const std::string unpackedExt = joinPath(scratch.path(), kExtensionTop);
  const std::string unpackedDevExt = joinPath(scratch.path(), kDeveloperExtensionTop);
  // Both required trees are checked before anything is replaced, so an incomplete payload leaves
  // the installed directories untouched.
  if (!isDirectory(unpackedWeb)) return Error::New("payload archive missing WEBSERVER directory");
  if (!isDirectory(unpackedExt)) {
    return Error::New("payload archive missing browser_extension_submitter directory");
  }

  if (Error e = replaceDir(unpackedWeb, webDir)) return e;

  const std::string config = joinPath(webDir, "webserver.json");
  // webDir is the payload's tree by now, so this asks whether the payload brought a configuration.
  // Only a definite "does not exist" leads to writing one; after another stat error the file is
  // left alone. In runInstallDarwin the user's own webserver.json, if backed up, is moved over
  // this one afterwards.
  if (auto st = statPath(config); !st && st.error().isNotExist()) {
    auto written = writeFileDurably(config, firstWebserverConfig(), kFileMode);
    if (written) return written.error;
  }

  if (Error e = replaceDir(unpackedExt, extDir)) return e;

  // This tree is optional: without it in the payload, an already installed developer extension
  // stays as it is.
  if (isDirectory(unpackedDevExt)) {
    if (Error e = replaceDir(unpackedDevExt, devExtDir)) return e;
  }
  return {};
}

// Stops at the first success, without a pause. With the defaults, ten failures spend 10 x 0.35 s =
// 3.5 s in pauses, plus the time of the attempts, before the last error is returned.
Error removeDirRetry(const std::string& path, const RemoveRetry& how) {
  Error last;
  for (int attempt = 0; attempt < how.tries; ++attempt) {
    last = how.remove ? how.remove(path) : removeAll(path);
    if (!last) return {};
    std::this_thread::sleep_for(how.pause);
  }
  return last;
}

}  // namespace velmorant::install
