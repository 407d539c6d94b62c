/*
 * Pins how webserver.json is read, completed, created and saved, using real files in temporary
 * directories. Most cases write JSON text, load it through the directory that holds it, and
 * compare the resulting Config with literal values or with DefaultConfig. Loading and saving
 * report failure through a returned result or error, so the tests check that before they use a
 * value. The expected numbers and URLs are spelled out here, so a changed default has to be
 * changed in these tests too.
 */
#include "webservercfg/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "core/path.h"
#include "testutil/tempdir.h"

namespace velmorant::webservercfg {
namespace {

class ConfigFile : public ::testing::Test {
 protected:
  // Writes the text over the same webserver.json on each call, so one test can load many texts in
  // turn. An Error converts to true when something failed, which is why success is asserted with
  // EXPECT_FALSE here and below.
  Result<Config> loadText(const std::string& text) {
    EXPECT_FALSE(writeFile(dir.path("webserver.json"), text));
    return Load(dir.root());
  }
  test::TempDir dir;
};

TEST_F(ConfigFile, EmptyObjectLoadsAsDefaultsExceptTheUnfilledSettings) {
  auto cfg = loadText("{}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  // The login name passed here doesn't matter, because UserName is overwritten on the next line.
  // An empty object leaves the user name empty, the media roots unset and NoDHT false, whereas
  // DefaultConfig sets them.
  Config want = DefaultConfig("ignored");
  want.UserName = "";
  want.MediaRoots.reset();
  want.Torrent.NoDHT = false;
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->Updates.ChannelURL, "https://velmorant.test/updates/velmorant-node-channel.json");
  EXPECT_EQ(cfg->DaemonUpdates.ChannelURL,
            "https://velmorant.test/updates/velmorant-daemon-channel.json");
  EXPECT_EQ(cfg->GatewayBaseURL, "https://velmorant.test");
  ASSERT_EQ(cfg->GatewayEndpointsList->size(), 3u);
  EXPECT_EQ((*cfg->GatewayEndpointsList)[2],
            (GatewayEndpointConfig{"moscow001", "Moscow 001", "ru-msk",
                                   "https://moscow001.velmorant.test", 300}));
}

TEST_F(ConfigFile, CompletionRules) {
  struct Case {
    const char* text;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {R"({"updates": {"enabled": false}})",
       [](const Config& c) { EXPECT_TRUE(c.Updates.Enabled); }},
      {R"({"updates": {"enabled": false, "channel_url_string": "https://x/c.json"}})",
       [](const Config& c) { EXPECT_FALSE(c.Updates.Enabled); }},
      {R"({"updates": {"poll_seconds_int": 3600}, "daemon_updates": {"poll_seconds_int": 3600}})",
       [](const Config& c) {
         // 3600 and -5 both end at 10 here and 30 for the daemon, so an unacceptable interval is
         // replaced, not clamped to the nearest bound. The value 4 further down is kept.
         EXPECT_EQ(c.Updates.PollSeconds, 10);
         EXPECT_EQ(c.DaemonUpdates.PollSeconds, 30);
       }},
      {R"({"updates": {"poll_seconds_int": -5}, "daemon_updates": {"poll_seconds_int": -5}})",
       [](const Config& c) {
         EXPECT_EQ(c.Updates.PollSeconds, 10);
         EXPECT_EQ(c.DaemonUpdates.PollSeconds, 30);
       }},
      {R"({"updates": {"poll_seconds_int": 4}})",
       [](const Config& c) { EXPECT_EQ(c.Updates.PollSeconds, 4); }},
      {R"({"port": 0})", [](const Config& c) { EXPECT_EQ(c.Port, 7332); }},
      {R"({"port": -1})", [](const Config& c) { EXPECT_EQ(c.Port, -1); }},
      {R"({"host": " "})", [](const Config& c) { EXPECT_EQ(c.Host, " "); }},
      {R"({"torrent": {"poll_seconds": -1, "listen_port": 0}})",
       [](const Config& c) {
         EXPECT_EQ(c.Torrent.PollSeconds, 15);
         EXPECT_EQ(c.Torrent.ListenPort, 42069);
       }},
      {R"({"sync_roots": [], "gateway_endpoints_list": []})",
       [](const Config& c) {
         // An empty list is treated like an absent one and receives the default entries.
         EXPECT_EQ(*c.SyncRoots, std::vector<std::string>{"."});
         EXPECT_EQ(c.GatewayEndpointsList->size(), 3u);
       }},
      {R"({"HOST": "10.0.0.1", "Dashboard_Path": "/x/", "node_name_string": "kept by the app"})",
       [](const Config& c) {
         // Keys match whatever their letter case.
         EXPECT_EQ(c.Host, "10.0.0.1");
         EXPECT_EQ(c.DashboardPath, "/x/");
       }},
  };
  for (const auto& c : cases) {
    auto cfg = loadText(c.text);
    // Has to stop the test on failure, because the check below dereferences the result.
    ASSERT_TRUE(cfg.ok()) << c.text << ": " << cfg.error().text();
    SCOPED_TRACE(c.text);
    c.check(*cfg);
  }
}

TEST_F(ConfigFile, ByteOrderMarkAndDecodeErrors) {
  EXPECT_TRUE(loadText("\xEF\xBB\xBF{\"port\": 8080}").ok());
  EXPECT_EQ(loadText("\xEF\xBB\xBF{\"port\": 8080}")->Port, 8080);
  // Once the mark is stripped nothing is left, and empty text is a decode error, unlike "{}".
  EXPECT_FALSE(loadText("\xEF\xBB\xBF").ok());
  EXPECT_FALSE(loadText(R"({"port": "7332"})").ok());
  EXPECT_FALSE(loadText("{not json").ok());
  EXPECT_TRUE(Load(dir.path("missing")).error().isNotExist());
}

TEST_F(ConfigFile, EnsureDefaultWritesTheDefaultsOnceAndNeverTouchesAnExistingFile) {
  ASSERT_FALSE(EnsureDefault(dir.root()));
  auto text = readFile(dir.path("webserver.json"));
  ASSERT_TRUE(text.ok());
  // An unset list is written as null and an empty one as [], so the two stay distinct in the file.
  EXPECT_NE(text->find("\"bootstrap_peers\": null"), std::string::npos);
  EXPECT_NE(text->find("\"media_roots\": []"), std::string::npos);
  EXPECT_NE(text->find("\"user_name\": \"" + currentLoginNameOrUser() + "\""), std::string::npos);
  EXPECT_NE(text->back(), '\n');
  auto loaded = Load(dir.root());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, DefaultConfig(currentLoginNameOrUser()));

  // Even a broken file counts as existing: EnsureDefault succeeds and leaves its bytes alone, and
  // the parse error surfaces only in Load.
  ASSERT_FALSE(writeFile(dir.path("webserver.json"), "{invalid"));
  EXPECT_FALSE(EnsureDefault(dir.root()));
  EXPECT_EQ(*readFile(dir.path("webserver.json")), "{invalid");
  EXPECT_FALSE(Load(dir.root()).ok());

  test::TempDir other;
  // A directory under that name also counts as existing.
  ASSERT_FALSE(mkdirAll(other.path("webserver.json")));
  EXPECT_FALSE(EnsureDefault(other.root()));
  EXPECT_TRUE(isDirectory(other.path("webserver.json")));
}

TEST_F(ConfigFile, SaveCompletesTheConfigurationAndReportsAFailedRename) {
  Config c;
  c.Port = 9000;
  ASSERT_FALSE(Save(dir.path("webserver.json"), c));
  auto loaded = Load(dir.root());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->Port, 9000);
  EXPECT_EQ(loaded->Host, "127.0.0.1");
  // The single entry shows that no temporary file stays behind after a successful save.
  EXPECT_EQ(*listDirectory(dir.root()), std::vector<std::string>{"webserver.json"});

  // A non-empty directory in the way: the rename fails, the temporary file goes.
  test::TempDir other;
  ASSERT_FALSE(mkdirAll(other.path("webserver.json/x")));
  Error e = Save(other.path("webserver.json"), c);
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(e.text().rfind("rename webserver.json: rename ", 0), 0u) << e.text();
  EXPECT_EQ(*listDirectory(other.root()), std::vector<std::string>{"webserver.json"});
}

}  // namespace
}  // namespace velmorant::webservercfg
