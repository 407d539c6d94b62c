// Publishing a release into a publisher's tree (see tree.h): the payload
// archive, the daemon executable or the torrent of the web application
// files, each announced by its channel manifest with its digest and size and
// signed. A publication changes the tree whole or not at all: everything is
// checked before anything is placed, each input file is read once into a
// private staging folder and everything is made from that copy, the version
// folder goes in by one rename, and a failure after it takes back what was
// placed. The signature is in place before its manifest, so a copy of the
// tree taken at any moment (a sync to the origin) never pairs a new manifest
// with an old signature, and each manifest is dated at least a second after
// the one it replaces. Blocks on disk; one publication at a time per tree
// (a second one is refused while the first runs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "publish/tree.h"

namespace velmorant::publish {

struct Options {
  std::int64_t version = 0;
  std::string tree;
  // The URL under which the tree is served (no trailing "/").
  std::string baseURL;
  // The publisher's private key (PEM); empty: the manifest goes unsigned and
  // a signature left from before is removed.
  std::string keyFile;
  // RFC 3339; empty: the manifest does not expire.
  std::string expires;
  // Lets the version go below the one the tree announces.
  bool allowDowngrade = false;
};

// What a publication wrote, relative to the tree.
struct Published {
  const Channel* channel = nullptr;
  std::string file;  // folder/v<N>/<name>
  std::string sha256;
  std::int64_t size = 0;
  bool fileKept = false;  // the same bytes were already there
  bool signedManifest = false;
  std::string manifestText;
  std::string magnet;    // torrent only
  std::string platform;  // daemon only: whose nodes take it ("linux/amd64")
};

// dir holds WEBSERVER/ and browser_extension_submitter/ (with its four files
// and matching version metadata). Packs both into a reproducible archive and
// announces it with the extension's version and build.
Result<Published> publishPayload(const std::string& dir, const Options& options);

// The daemon channel: executable must be what a node of one of the
// supported platforms takes (daemonPlatform), with an execute bit set.
Result<Published> publishDaemon(const std::string& executable, const Options& options);

// The torrent channel: dir is the WEBSERVER folder, or a release folder
// holding it. A v1 metainfo of its files (without what a node keeps as its
// own: webserver.json, tiles/), its magnet link and the manifest listing
// every file with its SHA-256 and size.
Result<Published> publishTorrent(const std::string& dir, const Options& options);

// The URL a tree is served under by default: the deployment's origin.
std::string defaultBaseURL();

}  // namespace velmorant::publish
