// bench_torrent ROOT CHANNEL_JSON PEER: one poll of the torrent sync for an
// install root, timed from placing the channel manifest to the "ok" state
// (every listed file fetched, verified and copied into ROOT/WEBSERVER).
// Prints the seconds; exits 1 when the poll fails.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/files.h"
#include "core/log.h"
#include "layout/paths.h"
#include "torrentsync/sync.h"

using namespace velmorant;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_torrent ROOT CHANNEL_JSON PEER\n");
    return 2;
  }
  const std::string root = argv[1];
  auto channel = readFile(argv[2]);
  if (!channel) {
    std::fprintf(stderr, "%s\n", channel.error().text().c_str());
    return 1;
  }
  webservercfg::TorrentConfig cfg;
  cfg.Enabled = true;
  cfg.ChannelFile = "channel.json";
  cfg.NoDHT = true;
  cfg.BootstrapPeers = std::vector<std::string>{argv[3]};
  const torrentsync::TickPaths paths{layout::webserverDir(root),
                                     layout::runtimeFile(root, cfg.ChannelFile),
                                     layout::runtimeFile(root, layout::kAppliedChannelVersionFile),
                                     layout::runtimeFile(root, layout::kSyncStateFile)};
  (void)mkdirAll(layout::runtimeDir(root));
  (void)mkdirAll(paths.webDir);
  torrentsync::RestartRequestQueue restarts(4);

  const auto start = std::chrono::steady_clock::now();
  if (auto placed = writeFileDurably(paths.channelFile, *channel)) {
    std::fprintf(stderr, "%s\n", placed.error.text().c_str());
    return 1;
  }
  Error e = torrentsync::tick(Context::background(), paths, restarts, processLogger(), cfg);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (e) {
    std::fprintf(stderr, "bench_torrent: %s\n", e.text().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
