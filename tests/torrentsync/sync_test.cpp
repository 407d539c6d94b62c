// The poll's decisions that need no peer: what it leaves alone, what it
// reports, and how the loop and the seeding start.
#include "torrentsync/sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "layout/paths.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"
#include "torrentsync/state.h"

namespace velmorant::torrentsync {
namespace {

// GoogleTest builds a new fixture object for each test, so the root, the configuration, the
// restart queue and the captured log start empty every time. Most tests make one poll on the
// test's own thread through poll(); those of the loop and the seeding call Run and SeedExisting
// instead.
class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error is true when it holds a failure, so ASSERT_FALSE around a call means that the call
    // succeeded.
    ASSERT_FALSE(mkdirAll(layout::runtimeDir(root())));
    ASSERT_FALSE(mkdirAll(layout::webserverDir(root())));
    cfg.Torrent.Enabled = true;
    cfg.Torrent.ChannelFile = "channel.json";
    cfg.Torrent.TorrentFile = "webserver.torrent";
    cfg.Torrent.NoDHT = true;
    cfg.Torrent.PollSeconds = 15;
  }
  const std::string& root() const { return dir.root(); }
  // The braces fill the struct by position: web folder, channel file, applied version, sync state.
  // The channel's name repeats the one in cfg.Torrent.ChannelFile, and the two must stay equal,
  // since Run is given only the root and the configuration.
  TickPaths paths() const {
    return {layout::webserverDir(root()), layout::runtimeFile(root(), "channel.json"),
            layout::runtimeFile(root(), layout::kAppliedChannelVersionFile),
            layout::runtimeFile(root(), layout::kSyncStateFile)};
  }
  void putChannel(std::string_view text) { ASSERT_FALSE(writeFile(paths().channelFile, text)); }
  Error poll() { return tick(Context::background(), paths(), restarts, log, cfg.Torrent); }
  std::string logged() const { return out->str(); }

  test::TempDir dir;
  webservercfg::Config cfg;
  RestartRequestQueue restarts{4};
  // Must stay above log, whose initializer reads this pointer: members are built in the order of
  // their declaration.
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  Logger log{out};
};

TEST_F(SyncFixture, PollsWithNothingToDoChangeNothing) {
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  // Version 5 is the line the cases are measured against. The case with version 9 lies above it,
  // so only its empty magnet can hold that poll back.
  ASSERT_FALSE(writeAppliedVersion(paths().appliedPath, 5));
  const struct {
    const char* name;
    std::string channel;  // empty: no channel file
  } cases[] = {
      {"no channel file", ""},
      {"version 0", R"({"version": 0, "magnet": ")" + magnet + R"("})"},
      {"negative version", R"({"version": -3, "magnet": ")" + magnet + R"("})"},
      {"empty magnet", R"({"version": 9, "magnet": ""})"},
      {"the applied version", R"({"version": 5, "magnet": ")" + magnet + R"("})"},
      {"an older version", R"({"version": 4, "magnet": ")" + magnet + R"("})"},
  };
  // The cases share one root, so the channel file of the case before goes first. The result of
  // that removal is dropped because on the first pass there is nothing to remove.
  for (const auto& c : cases) {
    (void)removePath(paths().channelFile);
    if (!c.channel.empty()) putChannel(c.channel);
    EXPECT_FALSE(poll()) << c.name;
    EXPECT_FALSE(pathExists(paths().statePath)) << c.name;
    EXPECT_FALSE(pathExists(joinPath(paths().webDir, ".sync"))) << c.name;
    EXPECT_EQ(restarts.size(), 0u) << c.name;
  }
  // None of the six polls moved the record: the older version 4 did not lower it and version 9
  // without a magnet did not raise it.
  EXPECT_EQ(readAppliedVersion(paths().appliedPath), 5);
}

TEST_F(SyncFixture, UnreadableOrInvalidChannelFileIsAnError) {
  putChannel("{not json");
  EXPECT_TRUE(poll());
  // A quoted number is refused, not converted to 7.
  putChannel(R"({"version": "7"})");
  EXPECT_TRUE(poll());
  // A missing channel file counts as nothing to do, so a read failure needs something else at that
  // path: here a folder with the file's name.
  ASSERT_FALSE(removePath(paths().channelFile));
  ASSERT_FALSE(mkdirAll(paths().channelFile));
  EXPECT_EQ(poll().text(), "read " + paths().channelFile + ": is a directory");
}

TEST_F(SyncFixture, BadMagnetFailsAfterPreparingAnEmptyDownloadFolder) {
  // The channel below announces version 3, so this file lies in the very folder the poll will
  // prepare, while the v2 file lies beside it and must survive.
  const std::string stale = joinPath(paths().webDir, ".sync/incoming/v3/WEBSERVER/old.txt");
  const std::string other = joinPath(paths().webDir, ".sync/incoming/v2/keep.txt");
  ASSERT_FALSE(mkdirAll(dirName(stale)));
  ASSERT_FALSE(mkdirAll(dirName(other)));
  ASSERT_FALSE(writeFile(stale, "x"));
  ASSERT_FALSE(writeFile(other, "x"));
  // The link has a display name but no info hash, so it fails as a magnet, after the folder has
  // been prepared.
  putChannel(R"({"version": 3, "magnet": "magnet:?dn=nothing"})");
  Error e = poll();
  ASSERT_TRUE(e);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(e.text().rfind("magnet: ", 0), 0u) << e.text();
  EXPECT_EQ(*listDirectory(joinPath(paths().webDir, ".sync/incoming/v3")),
            std::vector<std::string>{});
  EXPECT_TRUE(pathExists(other));
  // If a failed poll recorded version 3, the next one would take it for already applied and leave
  // it alone.
  EXPECT_FALSE(pathExists(paths().appliedPath));
}

TEST_F(SyncFixture, BootstrapPeersThatDoNotParseAreLoggedAndSkipped) {
  // The first peer has no port, the second a port above 65535, and the third is a valid IPv6
  // address in brackets.
  cfg.Torrent.BootstrapPeers = std::vector<std::string>{"127.0.0.1", "127.0.0.1:99999", "[::1]:7"};
  putChannel(R"({"version": 3, "magnet": "magnet:?dn=nothing"})");
  // The magnet without a hash fails this poll anyway, so the peers are judged by the log alone.
  EXPECT_TRUE(poll());
  EXPECT_NE(logged().find("torrentsync: bootstrap peer \"127.0.0.1\": missing port"),
            std::string::npos)
      << logged();
  EXPECT_NE(logged().find("torrentsync: bootstrap peer \"127.0.0.1:99999\": invalid address"),
            std::string::npos);
  EXPECT_EQ(logged().find("[::1]"), std::string::npos);
}

TEST_F(SyncFixture, RunWritesEachFailureAsTheErrorStateUntilCancelled) {
  // Valid JSON, but an array where an object is needed.
  putChannel("[1, 2]");
  Context ctx = Context::background().child();
  std::thread worker([&] { torrentsync::Run(ctx, root(), restarts, log, cfg); });
  json::Value state;
  // Waits up to 200 times 20 ms, about 4 seconds. A file that is absent or does not parse yet
  // leaves the value null, and the loop tries again.
  for (int i = 0; i < 200 && state.is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto text = readFile(paths().statePath)) state = json::parse(*text).valueOr(json::Value());
  }
  // The worker is stopped and joined before the first ASSERT, because a failed ASSERT returns from
  // the test and destroying a thread that is still joinable ends the process.
  ctx.cancel();
  worker.join();
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["status"], "error");
  // No version could be read from the channel, so the key is left out instead of being written as
  // 0.
  EXPECT_FALSE(state.contains("version"));
  EXPECT_EQ(state["error"], state["detail"]);
  EXPECT_FALSE(state["error"].get<std::string>().empty());
  // Errors go into the state, not into the log.
  EXPECT_EQ(logged(), "");
}

// A poll period too large for a duration is the longest period, not an
// overflow that came out as the shortest.
TEST_F(SyncFixture, AHugePollPeriodIsTheLongestNotTheShortest) {
  putChannel("[1, 2]");
  SyncSettings settings;
  // Lowers the floor so that a wrong result shows quickly: a period that came out as the shortest
  // would give some 30 polls in the 300 ms wait below.
  settings.minPollPeriod = std::chrono::milliseconds(10);
  // The second value overflows only in fine units: 10^10 seconds is 10^19 ns, above the 64-bit
  // limit of about 9.2 * 10^18, while in milliseconds it still fits.
  for (std::int64_t seconds : {INT64_MAX, std::int64_t{10'000'000'000}}) {
    cfg.Torrent.PollSeconds = seconds;
    Context ctx = Context::background().child();
    std::thread worker([&] { torrentsync::Run(ctx, root(), restarts, log, cfg, settings); });
    // The first poll at once, then none for a day.
    for (int i = 0; i < 500 && !pathExists(paths().statePath); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(pathExists(paths().statePath));
    // With the first poll's state file gone, a file at this path after the wait can only come from
    // another poll.
    ASSERT_FALSE(removePath(paths().statePath));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(pathExists(paths().statePath)) << seconds;
    ctx.cancel();
    worker.join();
  }
}

TEST_F(SyncFixture, RunAndSeedDoNothingWhenDisabled) {
  cfg.Torrent.Enabled = false;
  cfg.Torrent.Seed = true;
  // A poll of this channel would fail and leave an error state, so the missing state file below
  // shows that none was made.
  putChannel("{not json");
  Context ctx = Context::background().child();  // never cancelled: both must return by themselves
  torrentsync::Run(ctx, root(), restarts, log, cfg);
  SeedExisting(ctx, root(), log, cfg);
  // The switches change places: the call above had Seed without Enabled, this one has Enabled
  // without Seed.
  cfg.Torrent.Enabled = true;
  cfg.Torrent.Seed = false;
  SeedExisting(ctx, root(), log, cfg);
  EXPECT_FALSE(pathExists(paths().statePath));
  EXPECT_EQ(logged(), "");
}

TEST_F(SyncFixture, SeedingThatCannotStartLogsOneLineAndReturns) {
  cfg.Torrent.Seed = true;
  const std::string metainfo = joinPath(paths().webDir, "webserver.torrent");
  const Context ctx = Context::background();  // returning at all is the test

  SeedExisting(ctx, root(), log, cfg);
  EXPECT_NE(logged().find(": torrentsync: нет файла для сида " + metainfo + "\n"),
            std::string::npos)
      << logged();

  // Now the file exists but cannot be decoded, so the message must name the metainfo and no longer
  // a missing file.
  ASSERT_FALSE(writeFile(metainfo, "not bencoded"));
  SeedExisting(ctx, root(), log, cfg);
  EXPECT_NE(logged().find(": torrentsync: metainfo: " + metainfo + ": "), std::string::npos)
      << logged();

  // A torrent named after another part of the install root is not served.
  ASSERT_FALSE(mkdirAll(joinPath(root(), "runtime")));
  ASSERT_FALSE(writeFile(joinPath(root(), "runtime/secret.txt"), "secret"));
  // mktorrent names a torrent after the last part of the path it is given, here "runtime". The
  // output goes beside the old metainfo and is then renamed over it.
  auto made = test::runProgram("/usr/bin/mktorrent",
                               {"-o", metainfo + ".new", joinPath(root(), "runtime")});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  ASSERT_FALSE(renamePath(metainfo + ".new", metainfo));
  SeedExisting(ctx, root(), log, cfg);
  EXPECT_NE(logged().find(": torrentsync: spec: torrent name \"runtime\" is not \"WEBSERVER\"\n"),
            std::string::npos)
      << logged();
  // The log has gathered all three attempts, so this rules out a line about running seeding from
  // any of them.
  EXPECT_EQ(logged().find("сидирование"), std::string::npos);
}

}  // namespace
}  // namespace velmorant::torrentsync
