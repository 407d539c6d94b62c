// The install procedure against the loopback origin, with payloads built for
// each case and a bootstrap list that names them.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "harness/loopback_servers.h"
#include "install/procedure.h"
#include "install/zip_fixture.h"
#include "layout/paths.h"
#include "testutil/digest.h"
#include "testutil/env.h"
#include "testutil/eventually.h"
#include "testutil/tempdir.h"
#include "testutil/tree.h"

namespace velmorant::install {
namespace {

using test::sha256Hex;

using namespace std::chrono_literals;

class InstallProcedure : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path("root");
    ASSERT_FALSE(mkdirAll(dir.path("docroot")));
    origin = std::make_unique<test::LoopbackOrigin>(dir.path("docroot"), dir.path("origin"));
    ASSERT_TRUE(origin->ok());
  }

  // Serves the archive built from members and names it in the bootstrap list.
  InstallOptions serve(const std::vector<test::ZipMember>& members) {
    std::string zip = dir.path("payload.zip");
    EXPECT_TRUE(test::writeZip(zip, members));
    std::string bytes = readFile(zip).valueOr("");
    std::string sha = sha256Hex(bytes);
    std::string rel =
        velmorant::format("updates/dependencies/%s/velmorant-webserver-payload.zip", sha);
    EXPECT_FALSE(mkdirAll(dirName(dir.path("docroot/" + rel))));
    EXPECT_FALSE(writeFile(dir.path("docroot/" + rel), bytes));
    json::Value entry = {{"filename_string", "velmorant-webserver-payload.zip"},
                         {"sha256_string", sha},
                         {"size_int", static_cast<std::int64_t>(bytes.size())},
                         {"url_string", "https://velmorant.test/" + rel}};
    document = json::dump(json::Value{{"darwin_amd64", {{"velmorant_webserver_payload", entry}}}});
    InstallOptions o;
    o.bootstrap = BootstrapListSource(document, {"darwin_amd64"});
    o.download.retryPause = 10ms;
    return o;
  }

  // An earlier installation with the user's local files.
  void existingInstallation() {
    ASSERT_FALSE(mkdirAll(joinPath(root, "WEBSERVER/tiles/z1")));
    ASSERT_FALSE(mkdirAll(joinPath(root, "browser_extension_submitter")));
    ASSERT_FALSE(writeFile(joinPath(root, "WEBSERVER/webserver.py"), "old app"));
    ASSERT_FALSE(writeFile(joinPath(root, "WEBSERVER/webserver.json"), R"({"user_name": "mine"})"));
    ASSERT_FALSE(writeFile(joinPath(root, "WEBSERVER/webserver.torrent"), "torrent"));
    ASSERT_FALSE(writeFile(joinPath(root, "WEBSERVER/tiles/z1/t.png"), "tile"));
    ASSERT_FALSE(writeFile(joinPath(root, "browser_extension_submitter/manifest.json"), "{}"));
  }

  Error install(const InstallOptions& o) {
    return runInstallDarwin(
        root,
        [this](double f) {
          std::lock_guard lock(mu);
          events.push_back(velmorant::format("%v", f));
        },
        [this](std::string_view s) {
          std::lock_guard lock(mu);
          events.push_back(std::string(s));
        },
        o);
  }

  test::TempDir dir;
  // The system's temporary directory: this one, to see that nothing goes there.
  test::TempDir tmp;
  test::ScopedEnv tmpdir{"TMPDIR", tmp.root()};
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path("config")};
  test::ScopedEnv pipCheck{"PIP_DISABLE_PIP_VERSION_CHECK", "1"};
  std::string root;
  std::string document;
  std::unique_ptr<test::LoopbackOrigin> origin;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(InstallProcedure, BadPayloadsLeaveTheRootAsItWas) {
  struct Case {
    const char* name;
    std::vector<test::ZipMember> members;
    const char* error;
  };
  const Case cases[] = {
      {"only WEBSERVER",
       {test::zipDir("WEBSERVER/"), test::zipFile("WEBSERVER/webserver.py", "new")},
       "payload archive missing browser_extension_submitter directory"},
      {"no WEBSERVER",
       {test::zipDir("browser_extension_submitter/")},
       "payload archive missing WEBSERVER directory"},
      {"escaping member",
       {test::zipDir("WEBSERVER/"), test::zipDir("browser_extension_submitter/"),
        test::zipFile("../escaped.txt", "x")},
       "zip path escapes destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeAll(root);
    existingInstallation();
    auto before = test::treeSnapshot(root, {"runtime"});
    Error e = install(serve(c.members));
    EXPECT_EQ(e.text(), c.error);
    EXPECT_EQ(test::treeSnapshot(root, {"runtime"}), before);
    EXPECT_FALSE(pathExists(dir.path("escaped.txt")));
    EXPECT_FALSE(pathExists(joinPath(root, "escaped.txt")));
    // No scratch directory and no backup survive.
    for (const auto& name : listDirectory(layout::runtimeDir(root)).valueOr({})) {
      EXPECT_FALSE(hasPrefix(name, "initial-payload-")) << name;
    }
    EXPECT_FALSE(pathExists(layout::localFilesBackupDir(root)));
    EXPECT_EQ(listDirectory(tmp.root()).valueOr({"?"}), std::vector<std::string>{});
  }
}

TEST_F(InstallProcedure, ABackupThatIsTheOnlyCopyIsKeptNamedAndPutBackNextTime) {
  existingInstallation();
  // The payload's webserver.json is a directory: the user's file cannot be put back.
  Error e = install(serve({test::zipDir("WEBSERVER/"), test::zipDir("WEBSERVER/webserver.json/"),
                           test::zipDir("browser_extension_submitter/")}));
  ASSERT_TRUE(e);
  // Under the install root, on its file system and safe from a reboot.
  const std::string backup = absolutePath(layout::localFilesBackupDir(root));
  EXPECT_NE(e.text().find("(local WEBSERVER files kept in " + backup + ")"), std::string::npos)
      << e.text();
  EXPECT_EQ(readFile(joinPath(backup, "webserver.json")).valueOr(""), R"({"user_name": "mine"})");
  EXPECT_NE(readFile(layout::installLogPath(root))->find("local WEBSERVER files kept in " + backup),
            std::string::npos);
  EXPECT_EQ(listDirectory(tmp.root()).valueOr({"?"}), std::vector<std::string>{});

  // A good payload next time: the kept file is the user's and goes back.
  Error again =
      install(serve({test::zipDir("WEBSERVER/"), test::zipFile("WEBSERVER/webserver.json", "{}"),
                     test::zipFile("WEBSERVER/requirements.txt", ""),
                     test::zipDir("browser_extension_submitter/")}));
  ASSERT_FALSE(again) << again.text();
  EXPECT_EQ(readFile(joinPath(root, "WEBSERVER/webserver.json")).valueOr(""),
            R"({"user_name": "mine"})");
  EXPECT_EQ(readFile(joinPath(root, "WEBSERVER/tiles/z1/t.png")).valueOr(""), "tile");
  EXPECT_EQ(readFile(joinPath(root, "WEBSERVER/webserver.torrent")).valueOr(""), "torrent");
  EXPECT_FALSE(pathExists(backup));
}

TEST_F(InstallProcedure, CancellingDuringAStalledDownloadEndsTheInstallAtOnce) {
  existingInstallation();
  auto before = test::treeSnapshot(root, {"runtime"});
  // Bytes that do not compress: the archive is well past what a stalling host sends at once.
  std::string noise(64 * 1024, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) >> 5 ^ i);
  InstallOptions o = serve({test::zipDir("WEBSERVER/"), test::zipFile("WEBSERVER/noise.bin", noise),
                            test::zipDir("browser_extension_submitter/")});
  // Every host stalls after its head; the guard alone would wait a minute.
  const std::string url =
      json::parse(document).value()["darwin_amd64"]["velmorant_webserver_payload"]["url_string"];
  origin->setFault(url.substr(std::string_view("https://velmorant.test").size()), "stall");
  o.context = Context::background().child();
  // Cancelled once the download runs: the steps before it take their own
  // time on a busy machine.
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&, ctx = o.context] {
    (void)test::eventually([&] {
      std::lock_guard lock(mu);
      return std::find(events.begin(), events.end(),
                       "Скачивание payload (WEBSERVER + расширение)…") != events.end();
    });
    std::this_thread::sleep_for(500ms);
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  Error e = install(o);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
  EXPECT_TRUE(e.isCanceled()) << e.str();
  EXPECT_TRUE(hasPrefix(e.text(), "скачивание payload: ")) << e.text();
  EXPECT_EQ(test::treeSnapshot(root, {"runtime"}), before);
}

TEST_F(InstallProcedure, StepsReportTheirProgressInOrderAndTheCacheIsReused) {
  auto options = serve({test::zipDir("WEBSERVER/"), test::zipFile("WEBSERVER/webserver.py", "app"),
                        test::zipFile("WEBSERVER/requirements.txt", ""),
                        test::zipDir("browser_extension_submitter/")});
  Error e = install(options);
  ASSERT_FALSE(e) << e.text();

  std::vector<std::string> steps;
  for (const auto& ev : events) {
    // Output lines of venv and pip arrive as status texts too; keep the steps.
    if (ev == "Проверка Python…" || ev == "Скачивание payload (WEBSERVER + расширение)…" ||
        ev == "Распаковка WEBSERVER…" || ev == "Создание venv…" ||
        ev == "pip install -r requirements.txt…" || ev == "Копирование демона…" ||
        ev == "Готово." || ev.find_first_not_of("0123456789.e-") == std::string::npos) {
      steps.push_back(ev);
    }
  }
  ASSERT_GE(steps.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4),
            (std::vector<std::string>{"Проверка Python…", "0.08",
                                      "Скачивание payload (WEBSERVER + расширение)…", "0.12"}));
  // Download progress lies between 0.12 and 0.30 and ends at 0.30.
  auto unpack = std::find(steps.begin(), steps.end(), "Распаковка WEBSERVER…");
  ASSERT_NE(unpack, steps.end());
  EXPECT_EQ(*(unpack - 1), "0.3");
  EXPECT_EQ(std::vector<std::string>(unpack, steps.end()),
            (std::vector<std::string>{"Распаковка WEBSERVER…", "0.32", "Создание venv…", "0.42",
                                      "pip install -r requirements.txt…", "0.55",
                                      "Копирование демона…", "0.82", "1", "Готово."}));
  EXPECT_EQ(statPath(layout::daemonExePath(root))->st_mode & 0777, 0755u);
  EXPECT_TRUE(pathExists(layout::venvPython(root)));
  EXPECT_EQ(listDirectory(tmp.root()).valueOr({"?"}), std::vector<std::string>{});

  auto gets = [](const json::Value& r) {
    return r.value("method", "") == "GET" &&
           r.value("uri", "").find("velmorant-webserver-payload.zip") != std::string::npos;
  };
  std::size_t fetched = origin->waitForRequests(gets, 1).size();
  EXPECT_EQ(fetched, 1u);

  // Again: the archive comes from the cache, reported as 0.30 at once.
  events.clear();
  ASSERT_FALSE(install(options));
  auto download = std::find(events.begin(), events.end(), "0.12");
  ASSERT_NE(download, events.end());
  EXPECT_EQ(*(download + 1), "0.3");
  EXPECT_EQ(*(download + 2), "Распаковка WEBSERVER…");
  EXPECT_EQ(origin->waitForRequests(gets, fetched + 1, 1s).size(), fetched);
}

}  // namespace
}  // namespace velmorant::install
