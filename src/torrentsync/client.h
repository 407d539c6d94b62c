// The BitTorrent client behind the sync and the seeding, on libtorrent. Only
// client.cpp sees the library. A Client is used by one thread; it runs its
// own network and disk threads and stops them when it is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/format.h"

namespace velmorant::torrentsync {

// A peer to contact: a numeric IP address and a port.
struct PeerAddress {
  std::string ip;
  std::uint16_t port = 0;
};

// "host:port" ("[v6]:port" for IPv6); a host name is resolved (may block).
Result<std::vector<PeerAddress>> resolvePeerAddress(const std::string& hostPort);

struct ClientOptions {
  std::int64_t listenPort = 0;
  bool noDHT = false;
  // Where the storage of every torrent is rooted: a torrent named N keeps its
  // files under dataDir/N.
  std::string dataDir;
  // Given to every torrent as known peers, and contacted again every
  // peerRetry while a torrent runs (a peer may come up after us).
  std::vector<PeerAddress> bootstrapPeers;
  Duration peerRetry = std::chrono::seconds(5);
  // Alerts kept for us at most (libtorrent's default); more are dropped.
  int alertQueueSize = 2000;
};

// A file of a torrent: its path below the torrent's top folder and its size.
struct TorrentFile {
  std::string path;
  std::int64_t size = 0;
};

// A metainfo (.torrent) file, read and checked.
class Metainfo {
 public:
  static Result<Metainfo> load(const std::string& path);
  // The torrent's name: the top folder (or single file) of its content.
  const std::string& name() const { return name_; }
  // The v1 info hash in lower-case hexadecimal (40 digits).
  std::string infoHashHex() const;
  // The content's files in the torrent's order (padding entries left out).
  std::vector<TorrentFile> files() const;

 private:
  friend class Client;
  struct Params;
  std::shared_ptr<const Params> params_;
  std::string name_;
};

// The v1 info hash (lower-case hexadecimal) a magnet link names.
Result<std::string> magnetInfoHashHex(const std::string& magnet);

// A torrent made for publishing.
struct CreatedTorrent {
  std::string metainfo;  // the bencoded .torrent file
  std::string magnet;
  std::string infoHashHex;
};

// Makes a BitTorrent v1 metainfo of the folder `dir`, named after its base
// name, holding the listed files (paths below dir, in this order), with the
// piece hashes read from them. Nothing that varies between runs (no
// creation date, no creator) goes into it. v1 only: the peers the sync
// meets (older libtorrent, aria2) read it, and the v2 padding entries would
// appear as files in their downloads.
Result<CreatedTorrent> createTorrent(const std::string& dir, const std::vector<TorrentFile>& files);

class Client {
 public:
  static Result<std::unique_ptr<Client>> open(const ClientOptions& options);
  // Why the session does not listen on its port at some local address
  // ("listen TCP 127.0.0.1:6881: Address already in use", several joined by
  // "; "), or no error. The client works without it, but peers cannot
  // connect to us there.
  const Error& listenFailure() const;
  // Closes the client: connections, listening sockets and files.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Downloads the torrent of a magnet link into the data directory: waits
  // for its info, asks for every piece and returns once every piece is
  // complete and verified. Fails with ctx.err() on cancellation, and when
  // neither the info nor a newly verified piece arrived for `stallLimit`.
  // fileDone, when given, is called on this thread with the path of a file
  // (below the data directory, the torrent's name first) once every piece of
  // it is verified; a file may be left out (its alert dropped).
  Error fetch(const Context& ctx, const std::string& magnet, Duration stallLimit,
              const std::function<void(const std::string& path)>& fileDone = {});

  // Adds the metainfo's torrent to be served from the files found under the
  // data directory. Upload only: the files are checked against the metainfo,
  // pieces that verify are offered, and nothing is ever downloaded or
  // written there.
  Error startSeeding(const Metainfo& metainfo);
  // Serves what was added until ctx is cancelled.
  void serve(const Context& ctx);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorant::torrentsync
