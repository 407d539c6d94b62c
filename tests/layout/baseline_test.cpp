// The first states every daemon start writes, for every row of their tables.
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "daemonupdate/state.h"
#include "httpsupdate/state.h"
#include "layout/paths.h"
#include "testutil/tempdir.h"
#include "torrentsync/state.h"
#include "webservercfg/config.h"

namespace velmorant {
namespace {

using webservercfg::Config;

// What one table row expects of one state document. errorEqualsDetail tells whether the error key
// repeats the detail or is absent. version is compared only when the document carries version_int,
// so a row that leaves it out then expects 0.
struct Expected {
  std::string status;
  std::string detail;
  bool errorEqualsDetail;
  std::int64_t version = 0;
};

// An unreadable file becomes an empty text, which is not valid JSON, so the first assertion stops
// with the path. ASSERT returns from this helper only: the calling loop still goes on to its next
// document.
void expectDocument(const std::string& path, const Expected& want, const char* errorKey) {
  auto v = json::parse(readFile(path).valueOr(""));
  ASSERT_TRUE(v.ok()) << path;
  EXPECT_EQ((*v)["status"], want.status);
  EXPECT_EQ((*v)["detail"], want.detail);
  if (want.errorEqualsDetail) {
    EXPECT_EQ((*v)[errorKey], want.detail);
  } else {
    EXPECT_FALSE(v->contains(errorKey));
  }
  // A document without version_int must not carry version either.
  if (v->contains("version_int")) {
    EXPECT_EQ((*v)["version_int"], want.version);
    EXPECT_EQ((*v)["available_version_int"], 0);
  } else {
    EXPECT_FALSE(v->contains("version"));
  }
}

// Gives both updaters the same switch and URL, so one Config per row drives both writers.
Config withUpdates(bool enabled, const std::string& url) {
  Config c = webservercfg::DefaultConfig("u");
  c.Updates.Enabled = enabled;
  c.Updates.ChannelURL = url;
  c.DaemonUpdates.Enabled = enabled;
  c.DaemonUpdates.ChannelURL = url;
  return c;
}

TEST(Baselines, PayloadAndDaemonUpdaters) {
  struct Case {
    bool loaded;
    Config cfg;
    Expected payload;
    Expected daemon;
  };
  const std::string url = "https://velmorant.test/updates/x.json";
  // The first row expects daemon version 0 even though the applied version file holds 5; loaded
  // rows expect 5. The " \t" row shows that a URL of blanks counts as empty once updates are
  // enabled.
  const Case cases[] = {
      {false,
       Config{},
       {"error", "webserver.json недоступен или невалиден", true},
       {"error", "daemon_updates disabled: webserver.json недоступен или невалиден", true, 0}},
      {true,
       withUpdates(false, url),
       {"idle", "updates.enabled=false", false},
       {"idle", "daemon_updates.enabled=false", false, 5}},
      {true,
       withUpdates(true, url),
       {"idle", "ожидание manifest по HTTPS", false},
       {"idle", "ожидание manifest daemon", false, 5}},
      {true,
       withUpdates(true, " \t"),
       {"error", "updates.channel_url_string пустой", true},
       {"error", "daemon_updates.channel_url_string пустой", true, 5}},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    ASSERT_FALSE(mkdirAll(layout::runtimeDir(root.root())));
    ASSERT_FALSE(
        writeFile(layout::runtimeFile(root.root(), layout::kAppliedDaemonVersionFile), "5\n"));
    // Both writers run before either document is checked, so one overwriting the other's file
    // would show.
    httpsupdate::WriteUpdateStateBaseline(root.root(), c.loaded, c.cfg);
    daemonupdate::WriteUpdateStateBaseline(root.root(), c.loaded, c.cfg);
    SCOPED_TRACE(c.payload.detail);
    expectDocument(layout::runtimeFile(root.root(), layout::kUpdateStateFile), c.payload, "error");
    expectDocument(layout::runtimeFile(root.root(), layout::kDaemonUpdateStateFile), c.daemon,
                   "error");
  }
}

TEST(Baselines, TorrentSync) {
  auto torrent = [](bool enabled, bool seed) {
    Config c = webservercfg::DefaultConfig("u");
    c.Torrent.Enabled = enabled;
    c.Torrent.Seed = seed;
    c.Torrent.ChannelFile = "chan.json";
    return c;
  };
  struct Case {
    bool loaded;
    Config cfg;
    Expected want;
  };
  // The order of precedence shows in the seed flag: with enabled it gives "seeding", but with
  // enabled=false the same flag still ends in "idle". The watching row expects ChannelFile
  // "chan.json" to appear as runtime/chan.json.
  const Case cases[] = {
      {false, Config{}, {"error", "webserver.json недоступен или невалиден", true}},
      {true,
       torrent(true, true),
       {"seeding", "режим сида (torrent.seed=true), ожидание личеров", false}},
      {true, torrent(true, false), {"watching", "ожидание файла runtime/chan.json", false}},
      {true,
       torrent(false, true),
       {"idle", "torrent.enabled=false — торрент-синхронизация выключена", false}},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    // The runtime directory is made by the baseline itself.
    torrentsync::WriteSyncStateBaseline(root.root(), c.loaded, c.cfg);
    SCOPED_TRACE(c.want.detail);
    expectDocument(layout::runtimeFile(root.root(), layout::kSyncStateFile), c.want, "error");
  }
}

}  // namespace
}  // namespace velmorant
