// The sync and the seeding against an independent BitTorrent client (aria2c)
// on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "layout/paths.h"
#include "testutil/digest.h"
#include "testutil/eventually.h"
#include "testutil/tempdir.h"
#include "testutil/webapp.h"
#include "torrentsync/aria2.h"
#include "torrentsync/manifest.h"
#include "torrentsync/state.h"
#include "torrentsync/sync.h"

namespace velmorant::torrentsync {
namespace {

using namespace std::chrono_literals;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Every file under dir: relative path -> digest of its content. The sync's
// own download folders are left out when `withSync` is false.
std::map<std::string, std::string> snapshot(const std::string& dir, bool withSync = true,
                                            const std::string& rel = {}) {
  std::map<std::string, std::string> out;
  for (const std::string& name : listDirectory(joinPath(dir, rel)).valueOr({})) {
    const std::string sub = rel.empty() ? name : joinPath(rel, name);
    if (!withSync && sub == ".sync") continue;
    auto st = lstatPath(joinPath(dir, sub));
    if (st && S_ISDIR(st->st_mode)) {
      out.merge(snapshot(dir, withSync, sub));
    } else {
      out[sub] = test::sha256Hex(readFile(joinPath(dir, sub)).valueOr("<unreadable>"));
    }
  }
  return out;
}

// A UDP socket bound to host:port, as another program's would be; -1 on failure.
int bindUdp(const char* host, std::int64_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host, &addr.sin_addr);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void put(const std::string& path, std::string_view data) {
  ASSERT_FALSE(mkdirAll(dirName(path)));
  ASSERT_FALSE(writeFile(path, data));
}

// An install root with a live WEBSERVER, and a new version of its files
// seeded by aria2c from a folder of its own.
class SyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path("root");
    web = layout::webserverDir(root);
    put(joinPath(web, "webserver.py"), "print('old')\n");
    put(joinPath(web, "keep.txt"), "the user's own file");
    ASSERT_FALSE(mkdirAll(layout::runtimeDir(root)));

    newFiles = {{"webserver.py", "print('new')\n"},
                {"static/app.js", randomBytes(300 * 1024 + 17, 1)},
                // Whole pieces, first in the torrent (a seeding test relies on it).
                {"data/blob.bin", randomBytes(3 * 1024 * 1024, 2)}};
    for (const auto& [rel, data] : newFiles) put(dir.path("seed/WEBSERVER/" + rel), data);
    magnet = test::makeTorrent(dir.path("seed/WEBSERVER"), dir.path("v.torrent"));

    cfg.Torrent.Enabled = true;
    cfg.Torrent.ChannelFile = "channel.json";
    cfg.Torrent.ListenPort = test::freeTcpPort();
    cfg.Torrent.NoDHT = true;
    cfg.Torrent.PollSeconds = 1;
    settings.peerRetry = 500ms;
    settings.stallLimit = 30s;
  }

  // aria2c seeding the new version's files; it becomes the bootstrap peer.
  void startSeeder(std::string torrent = {}) {
    if (torrent.empty()) torrent = dir.path("v.torrent");
    seederPort = static_cast<int>(test::freeTcpPort());
    seeder = std::make_unique<test::Aria2>(
        seederPort, test::Aria2::seedArgs(torrent, dir.path("seed")), dir.path("seeder.log"));
    ASSERT_TRUE(seeder->waitListening()) << readFile(dir.path("seeder.log")).valueOr("");
    cfg.Torrent.BootstrapPeers =
        std::vector<std::string>{"127.0.0.1:" + std::to_string(seederPort)};
  }

  std::vector<ManifestFile> listed() const {
    std::vector<ManifestFile> files;
    for (const auto& [rel, data] : newFiles) {
      files.push_back({rel, test::sha256Hex(data), static_cast<std::int64_t>(data.size())});
    }
    return files;
  }

  void placeChannel(std::int64_t version, const std::string& link,
                    const std::vector<ManifestFile>& files) {
    ChannelManifest m{version, link, "", files};
    ASSERT_FALSE(writeFileDurably(paths().channelFile, json::encode(m)));
  }

  TickPaths paths() const {
    return {web, layout::runtimeFile(root, "channel.json"),
            layout::runtimeFile(root, layout::kAppliedChannelVersionFile),
            layout::runtimeFile(root, layout::kSyncStateFile)};
  }

  Error poll(const Context& ctx = Context::background()) {
    return tick(ctx, paths(), restarts, log, cfg.Torrent, settings);
  }

  json::Value state() const {
    auto text = readFile(paths().statePath);
    return text ? json::parse(*text).valueOr(json::Value()) : json::Value();
  }

  test::TempDir dir;
  std::string root, web, magnet;
  std::map<std::string, std::string> newFiles;
  int seederPort = 0;
  std::unique_ptr<test::Aria2> seeder;
  webservercfg::Config cfg;
  SyncSettings settings;
  RestartRequestQueue restarts{4};
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  Logger log{out};
};

TEST_F(SyncE2E, FetchesVerifiesCopiesAndRecordsTheVersion) {
  startSeeder();
  placeChannel(1, magnet, listed());
  ASSERT_FALSE(poll()) << readFile(dir.path("seeder.log")).valueOr("");

  auto live = snapshot(web);
  for (const auto& [rel, data] : newFiles) EXPECT_EQ(live[rel], test::sha256Hex(data)) << rel;
  EXPECT_EQ(live["keep.txt"], test::sha256Hex("the user's own file"));
  for (const auto& [rel, data] : newFiles) {
    EXPECT_EQ(statPath(joinPath(web, rel))->st_mode & 07777, 0644u) << rel;
  }
  EXPECT_EQ(readFile(paths().appliedPath).valueOr(""), "1\n");
  auto s = state();
  EXPECT_EQ(s["status"], "ok");
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["detail"], "применена версия канала 1");
  EXPECT_FALSE(s.contains("error"));
  EXPECT_NE(out->str().find(": torrentsync: применена версия канала 1\n"), std::string::npos);
  EXPECT_EQ(restarts.size(), 1u);
  // The download folder stays; its content is what was fetched.
  EXPECT_EQ(readFile(joinPath(web, ".sync/incoming/v1/WEBSERVER/static/app.js")).valueOr(""),
            newFiles["static/app.js"]);

  // The same version again: nothing to do.
  ASSERT_FALSE(poll());
  EXPECT_EQ(restarts.size(), 1u);
}

// Another program listens on our port (a plain TCP listener on 0.0.0.0):
// the fetch goes on through the peers it contacts, and the log and the state
// say that none can reach us, on the port we were given (libtorrent would
// otherwise take one the system picks, which no peer is told of).
TEST_F(SyncE2E, ABusyListenPortIsLoggedAndNamedInTheState) {
  const int busy = test::listenOn("0.0.0.0", cfg.Torrent.ListenPort);
  ASSERT_GE(busy, 0);
  startSeeder();
  placeChannel(1, magnet, listed());
  const Error polled = poll();
  ::close(busy);
  ASSERT_FALSE(polled) << readFile(dir.path("seeder.log")).valueOr("");
  // 0.0.0.0 is opened address by address; loopback is always among them.
  const std::string failure =
      format("listen TCP 127.0.0.1:%d: Address already in use", cfg.Torrent.ListenPort);
  EXPECT_NE(out->str().find(": torrentsync: listen: "), std::string::npos) << out->str();
  EXPECT_NE(out->str().find(failure), std::string::npos) << out->str();
  auto s = state();
  EXPECT_EQ(s["status"], "ok");
  const std::string detail = s["detail"].get<std::string>();
  EXPECT_TRUE(hasPrefix(detail, format("применена версия канала 1; порт %d не принимает входящие "
                                       "соединения: listen ",
                                       cfg.Torrent.ListenPort)))
      << detail;
  EXPECT_NE(detail.find(failure), std::string::npos) << detail;
}

// An alert queue of one: nearly every alert, the finished one among them, is
// dropped. The torrent's own state still ends the fetch when it completes,
// long before the stall limit.
TEST_F(SyncE2E, CompletionIsSeenWhenItsAlertIsDropped) {
  settings.alertQueueSize = 1;
  settings.stallLimit = 20s;
  startSeeder();
  placeChannel(1, magnet, listed());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(poll()) << readFile(dir.path("seeder.log")).valueOr("");
  EXPECT_LT(std::chrono::steady_clock::now() - start, settings.stallLimit);
  EXPECT_EQ(state()["status"], "ok");
  EXPECT_EQ(readFile(paths().appliedPath).valueOr(""), "1\n");
}

TEST_F(SyncE2E, EmptyFileListRecordsTheVersionAndRequestsARestart) {
  startSeeder();
  placeChannel(4, magnet, {});
  const auto before = snapshot(web);
  ASSERT_FALSE(poll());
  EXPECT_EQ(snapshot(web, false), before);
  EXPECT_EQ(readAppliedVersion(paths().appliedPath), 4);
  EXPECT_EQ(state()["status"], "ok");
  EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(SyncE2E, KeepsTheDownloadsOfThisAndThePreviousVersionOnly) {
  const std::string incoming = joinPath(web, ".sync/incoming");
  for (const char* name : {"v1", "v2", "v3", "v9", "v03", "notes"}) {
    put(joinPath(incoming, name, "WEBSERVER/x.txt"), name);
  }
  ASSERT_FALSE(writeAppliedVersion(paths().appliedPath, 3));
  startSeeder();
  placeChannel(5, magnet, {});
  ASSERT_FALSE(poll());
  EXPECT_EQ(listDirectory(incoming).valueOr({}),
            (std::vector<std::string>{"notes", "v03", "v3", "v5"}))
      << "v03 and notes are not names the sync gives, so not its to remove";
}

TEST_F(SyncE2E, FailedVerificationLeavesTheWebDirectoryUntouched) {
  startSeeder();
  const auto before = snapshot(web);
  auto wrongDigest = listed();
  wrongDigest[1].Sha256 = test::sha256Hex("something else");
  auto upperCase = listed();
  for (char& c : upperCase[0].Sha256) c = static_cast<char>(std::toupper(c));
  auto escaping = listed();
  escaping.push_back({"../../install.json", test::sha256Hex(""), 0});
  auto missing = listed();
  missing.push_back({"not/in/torrent.txt", test::sha256Hex(""), 0});

  const std::string content = joinPath(web, ".sync/incoming/v2/WEBSERVER");
  const struct {
    const char* name;
    std::vector<ManifestFile> files;
    std::string error;
  } cases[] = {
      {"wrong digest", wrongDigest, "verify: sha256 mismatch " + wrongDigest[1].Path},
      {"upper-case digest", upperCase, "verify: sha256 mismatch " + upperCase[0].Path},
      {"escaping path", escaping,
       "verify: manifest path \"../../install.json\" is absolute or leaves the directory"},
      {"file missing from the torrent", missing,
       "verify: not/in/torrent.txt: open " + content +
           "/not/in/torrent.txt: no such file or directory"},
  };
  for (const auto& c : cases) {
    placeChannel(2, magnet, c.files);
    EXPECT_EQ(poll().text(), c.error) << c.name;
    EXPECT_EQ(snapshot(web, false), before) << c.name;
    EXPECT_FALSE(pathExists(paths().appliedPath)) << c.name;
    EXPECT_EQ(restarts.size(), 0u) << c.name;
  }
}

TEST_F(SyncE2E, DeadMagnetStallsAndTheNextPollLooksAtANewerVersion) {
  // A peer that is never there: the metadata never comes.
  cfg.Torrent.BootstrapPeers =
      std::vector<std::string>{"127.0.0.1:" + std::to_string(test::freeTcpPort())};
  settings.stallLimit = 3s;
  const std::string dead = "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=WEBSERVER";
  placeChannel(1, dead, listed());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(poll().text(), "torrent stalled: no metadata for 3s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  // The loop is not held: the error is written, and a newer version with a
  // live seeder is applied at a later poll.
  settings.minPollPeriod = 200ms;
  Context ctx = Context::background().child();
  std::thread worker([&] { torrentsync::Run(ctx, root, restarts, log, cfg, settings); });
  bool sawError = false, applied = false;
  for (int i = 0; i < 600 && !applied; ++i) {
    std::this_thread::sleep_for(100ms);
    auto s = state();
    if (s.is_object() && s["status"] == "error") {
      sawError = true;
      EXPECT_EQ(s["error"], "torrent stalled: no metadata for 3s");
      EXPECT_EQ(s["detail"], s["error"]);
      if (!seeder) {
        startSeeder();
        placeChannel(2, magnet, listed());
      }
    }
    applied = s.is_object() && s["status"] == "ok";
  }
  ctx.cancel();
  worker.join();
  EXPECT_TRUE(sawError);
  ASSERT_TRUE(applied);
  EXPECT_EQ(state()["version"], 2);
  EXPECT_EQ(readFile(joinPath(web, "webserver.py")).valueOr(""), newFiles["webserver.py"]);
}

TEST_F(SyncE2E, CancellationEndsAFetchAtOnce) {
  cfg.Torrent.BootstrapPeers =
      std::vector<std::string>{"127.0.0.1:" + std::to_string(test::freeTcpPort())};
  placeChannel(1, "magnet:?xt=urn:btih:" + std::string(40, 'b'), listed());
  Context ctx = Context::background().child();
  Error result;
  std::thread worker([&] { result = poll(ctx); });
  std::this_thread::sleep_for(1s);
  auto cancelled = std::chrono::steady_clock::now();
  ctx.cancel();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  EXPECT_EQ(result.text(), "context canceled");
}

TEST_F(SyncE2E, FullRestartQueueHoldsThePollOnlyWhileTheDaemonRuns) {
  startSeeder();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(restarts.tryPost(Token{}));
  placeChannel(1, magnet, listed());
  Context ctx = Context::background().child();
  std::atomic<bool> done = false;
  Error result;
  std::thread worker([&] {
    result = poll(ctx);
    done = true;
  });
  for (int i = 0; i < 600 && !state().is_object(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(state()["status"], "ok");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "the post waits for room while the daemon runs";
  ASSERT_TRUE(restarts.tryTake());
  for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(done) << "room made: the post went in";
  worker.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(restarts.size(), 4u);

  // Stopping: the daemon no longer drains the queue, and the poll must not
  // hold it.
  placeChannel(2, magnet, listed());
  done = false;
  std::thread second([&] {
    result = poll(ctx);
    done = true;
  });
  for (int i = 0; i < 600 && state()["version"] != 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  ctx.cancel();
  second.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(readAppliedVersion(paths().appliedPath), 2);
}

// Seeding: the live WEBSERVER is served from its metainfo file.
class SeedE2E : public SyncE2E {
 protected:
  void SetUp() override {
    SyncE2E::SetUp();
    ASSERT_FALSE(removeAll(web));
    for (const auto& [rel, data] : newFiles) put(joinPath(web, rel), data);
    // The metainfo is made outside and put in place, so it is not part of
    // the torrent itself.
    seedMagnet = test::makeTorrent(web, dir.path("live.torrent"));
    ASSERT_FALSE(copyFile(dir.path("live.torrent"), joinPath(web, "webserver.torrent")));
    cfg.Torrent.Seed = true;
    cfg.Torrent.TorrentFile = "webserver.torrent";
  }

  // SeedExisting on its own worker until the test ends.
  void startSeeding() {
    worker = std::thread([this] { SeedExisting(ctx, root, log, cfg, settings); });
  }
  void TearDown() override {
    ctx.cancel();
    if (worker.joinable()) worker.join();
  }

  std::string seedMagnet;
  Context ctx = Context::background().child();
  std::thread worker;
};

TEST_F(SeedE2E, AnIndependentClientFetchesTheLiveFiles) {
  const int leecherPort = static_cast<int>(test::freeTcpPort());
  cfg.Torrent.BootstrapPeers = std::vector<std::string>{"127.0.0.1:" + std::to_string(leecherPort)};
  test::Aria2 leecher(leecherPort,
                      test::Aria2::fetchArgs(dir.path("live.torrent"), dir.path("got")),
                      dir.path("leecher.log"));
  ASSERT_TRUE(leecher.waitListening());
  startSeeding();
  ASSERT_EQ(leecher.waitExit(120s), 0) << readFile(dir.path("leecher.log")).valueOr("");
  auto got = snapshot(dir.path("got/WEBSERVER"));
  for (const auto& [rel, data] : newFiles) EXPECT_EQ(got[rel], test::sha256Hex(data)) << rel;
  EXPECT_NE(out->str().find(": torrentsync: сидирование " + joinPath(web, "webserver.torrent")),
            std::string::npos)
      << out->str();
}

// Another program holds our port, for TCP or for UDP (where uTP listens):
// libtorrent gives up the address for both, and seeding goes on towards the
// peers we contact, with the failure in the log and in the state.
TEST_F(SeedE2E, ABusyListenPortIsLoggedAndWrittenIntoTheState) {
  struct Case {
    const char* holder;
    std::function<int(std::int64_t)> hold;
    const char* socketType;
  };
  const Case cases[] = {
      {"TCP listener", [](std::int64_t port) { return test::listenOn("0.0.0.0", port); }, "TCP"},
      {"UDP socket", [](std::int64_t port) { return bindUdp("0.0.0.0", port); }, "uTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    cfg.Torrent.ListenPort = test::freeTcpPort();
    (void)removePath(layout::runtimeFile(root, layout::kSyncStateFile));
    const std::size_t logStart = out->str().size();
    const int busy = c.hold(cfg.Torrent.ListenPort);
    ASSERT_GE(busy, 0);
    ctx = Context::background().child();
    startSeeding();
    const bool seeding = test::eventually(
        [&] { return out->str().find("сидирование", logStart) != std::string::npos; }, 30s);
    ctx.cancel();
    worker.join();
    ::close(busy);
    const std::string logged = out->str().substr(logStart);
    ASSERT_TRUE(seeding) << logged;
    const std::string failure = format("listen %s 127.0.0.1:%d: Address already in use",
                                       c.socketType, cfg.Torrent.ListenPort);
    EXPECT_NE(logged.find(": torrentsync: listen: "), std::string::npos) << logged;
    EXPECT_NE(logged.find(failure), std::string::npos) << logged;
    auto s = state();
    EXPECT_EQ(s["status"], "seeding");
    EXPECT_NE(s["error"].get<std::string>().find(failure), std::string::npos) << s;
    EXPECT_TRUE(hasPrefix(s["detail"].get<std::string>(),
                          format("порт %d не принимает входящие соединения: listen ",
                                 cfg.Torrent.ListenPort)))
        << s;
    EXPECT_NE(s["detail"].get<std::string>().find(failure), std::string::npos) << s;
  }
}

TEST_F(SeedE2E, FilesThatDoNotVerifyAreNeitherOfferedNorRepaired) {
  // The live tree has drifted from the metainfo: one file changed, one gone.
  put(joinPath(web, "static/app.js"), randomBytes(newFiles["static/app.js"].size(), 9));
  ASSERT_FALSE(removePath(joinPath(web, "webserver.py")));
  const auto before = snapshot(root);
  const struct stat blobBefore = *statPath(joinPath(web, "data/blob.bin"));

  // A peer that has every piece, eager to give them away, and one that
  // wants them. Only we know both (no tracker, no peer exchange).
  startSeeder(dir.path("live.torrent"));
  const int leecherPort = static_cast<int>(test::freeTcpPort());
  test::Aria2 leecher(leecherPort,
                      test::Aria2::fetchArgs(dir.path("live.torrent"), dir.path("got")),
                      dir.path("leecher.log"));
  ASSERT_TRUE(leecher.waitListening());
  cfg.Torrent.BootstrapPeers->push_back("127.0.0.1:" + std::to_string(leecherPort));
  startSeeding();

  // The blob comes first and fills whole pieces: they verify and are served.
  const std::string& blob = newFiles["data/blob.bin"];
  bool served = false;
  for (int i = 0; i < 600 && !served; ++i) {
    std::this_thread::sleep_for(100ms);
    served = readFile(dir.path("got/WEBSERVER/data/blob.bin")).valueOr("") == blob;
  }
  EXPECT_TRUE(served) << readFile(dir.path("leecher.log")).valueOr("");
  std::this_thread::sleep_for(2s);

  EXPECT_EQ(snapshot(root), before) << "nothing written anywhere under the install root";
  const struct stat blobAfter = *statPath(joinPath(web, "data/blob.bin"));
  EXPECT_EQ(blobAfter.st_mtim.tv_sec, blobBefore.st_mtim.tv_sec);
  EXPECT_EQ(blobAfter.st_mtim.tv_nsec, blobBefore.st_mtim.tv_nsec);
  EXPECT_NE(readFile(dir.path("got/WEBSERVER/webserver.py")).valueOr(""), newFiles["webserver.py"]);
}

}  // namespace
}  // namespace velmorant::torrentsync
