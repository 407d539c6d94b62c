// A publisher's tree: the folder an origin serves under /updates/, holding
// the three channel manifests, their signatures and the files they announce,
// one folder per version so that old versions stay where nodes found them.
// What a release folder contributes to an archive or a torrent. Pure
// functions or blocking file reads; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/files.h"

namespace velmorant::publish {

// One channel of the tree.
struct Channel {
  std::string_view label;     // "payload", "daemon", "torrent"
  std::string_view manifest;  // the manifest's name in the tree
  std::string_view folder;    // the folder of the published versions
  std::string_view file;      // the announced file's name in folder/v<N>/
};

inline constexpr Channel kPayloadChannel{"payload", "velmorant-node-channel.json", "payloads",
                                         "velmorant-webserver-payload.zip"};
inline constexpr Channel kDaemonChannel{"daemon", "velmorant-daemon-channel.json", "daemon",
                                        "velmorant-daemon"};
inline constexpr Channel kTorrentChannel{"torrent", "velmorant-torrent-channel.json", "torrent",
                                         "WEBSERVER.torrent"};
inline constexpr const Channel* kChannels[] = {&kPayloadChannel, &kDaemonChannel,
                                               &kTorrentChannel};

// folder/v<N>/file, relative to the tree.
std::string announcedPath(const Channel& channel, std::int64_t version);

// The highest N of the folder/v<N> folders the tree holds; 0 when none.
std::int64_t highestVersionFolder(const std::string& tree, const Channel& channel);

// The version the tree's manifest of the channel announces; 0 when there is
// none or it cannot be read (the version folders still count then).
std::int64_t announcedVersion(const std::string& tree, const Channel& channel);

// A file or folder of a release, below the folder it was collected from.
struct ReleaseEntry {
  std::string path;    // relative, "/"-separated; a folder's ends in "/"
  std::string source;  // where it was read from (for messages)
  std::string staged;  // its copy in the staging folder
  bool directory = false;
  bool executable = false;  // any execute bit set
  std::int64_t size = 0;
  std::string sha256;  // of the copy; files only
};

// What a release leaves out.
struct Exclusions {
  // Left out at every depth: interpreter caches and local folders
  // (__pycache__, .venv, .sync).
  bool localFolders = true;
  // Left out at the top: what a node keeps as its own and an update must
  // never overwrite (webserver.json, tiles/), and metainfo files.
  bool nodeOwned = false;
};

// Every folder and regular file below dir, copied into the new folder
// stagingDir under the same relative paths, sorted by path (byte order),
// each path prefixed with prefix. Each file is read once, from one
// descriptor opened below its folder's descriptor without following a link,
// and its size and digest are those of the copy: whatever is made of the
// copies (an archive, a torrent, a manifest) agrees with itself. A symbolic
// link or a special file is an error (a release holds nothing whose content
// depends on the machine), and so is a file that changed while it was read
// ("... changed while it was being published ..."). dir itself may be
// reached through a link: the publisher named it.
Result<std::vector<ReleaseEntry>> collectRelease(const std::string& dir, const std::string& prefix,
                                                 const Exclusions& exclusions,
                                                 const std::string& stagingDir);

// One file the publisher named, copied as collectRelease copies each file
// (read once, refused when it changed meanwhile). The name may be a link:
// whatever it names when it is opened is what is read, once.
Result<ReleaseEntry> collectFile(const std::string& path, const std::string& staged);

// The platform ("linux/amd64", "darwin/amd64", "darwin/arm64") whose nodes
// take the file as their daemon, by the nodes' own check: a thin 64-bit
// executable of that system and machine. Anything else is refused with what
// it is: "%s is not an executable any node takes (a script): ...".
Result<std::string> daemonPlatform(const std::string& path);

// Writes a manifest or its signature (durably: readers see the old one or
// the new one) with a modification time at least a second past the old
// one's. A server that takes a file's validators from its time and size
// (nginx: Last-Modified and ETag in whole seconds) would otherwise serve two
// manifests of one size made within a second under the same ones wherever
// the file times are kept (a copy made with rsync -a or cp -p), and a node
// asking "changed since?" would never see the second.
Error writeManifestFile(const std::string& path, std::string_view text);

// How a publication or a mirror holds a tree's folder.
enum class TreeUse {
  Publish,   // changes it: alone
  CopyFrom,  // mirror reads it: beside other readers, never during a publication
  CopyInto,  // mirror writes into it: alone
};

// Takes the tree's lock (flock on the folder, held while the descriptor is
// open) for that use, or says what holds it: a mirror copying a tree while a
// publication runs there could put a new manifest on a server before the
// file it names.
Result<UniqueFd> lockTree(const std::string& dir, TreeUse use);

// "v<N>" folder names: N, or nothing for any other name.
std::int64_t versionOfFolderName(std::string_view name);

}  // namespace velmorant::publish
