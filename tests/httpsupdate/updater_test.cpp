/*
 * Runs the updater against a temporary install root, with the network replaced by callbacks in
 * UpdaterSettings. The Check fixture drives single passes through tick and records the state
 * events, while the Worker fixture runs the real loop of Run on its own thread. A pass goes from
 * fetching the manifest to downloading, unpacking, replacing the extension, replacing the web
 * application inside the maintenance runner, and queueing a restart. The applied version files on
 * disk decide between an update, an extension repair and doing nothing, so many tests set them
 * first.
 */
#include "httpsupdate/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "httpsupdate/state.h"
#include "install/zip_fixture.h"
#include "layout/state.h"
#include "testutil/tempdir.h"

namespace velmorant::httpsupdate {
namespace {

using test::zipFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Holds the fields of a StateEvent that the tests compare. ElementsAre needs the equality
// operator, and the stream operator below lets a mismatch print as readable text.
struct Seen {
  std::string status;
  std::int64_t version, available;
  std::string detail;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.status << " " << s.version << " " << s.available << " " << s.detail;
}

// An install root with a stand-in interpreter, and a channel whose manifest
// and archive come from memory and the test folder instead of HTTPS.
class Check : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and read manifest and fetchError when they are called, so a
  // test can still change both after SetUp and before check().
  void SetUp() override {
    paths = UpdatePaths::forRoot(tmp.path("root"));
    ASSERT_FALSE(mkdirAll(paths.runtime));
    // Stands in for the interpreter of the virtual environment. It appends to a relative path, so
    // the place where pip.log turns up also shows the working directory it was started in.
    put(joinPath(paths.webserver, ".venv/bin/python"), "#!/bin/sh\necho pip ran >> pip.log\n",
        0755);
    // The archive brings its own webserver.json with port 1; the 7400 here makes it visible
    // whether the local settings survive an update.
    put(joinPath(paths.webserver, "webserver.json"), "{\"port\": 7400}");
    put(joinPath(paths.webserver, "app.py"), "v1 app");
    writeArchive(tmp.path("channel/v3.zip"), "v3");
    manifest.Version = 3;
    manifest.PayloadURL = "https://velmorant.test/updates/payload-v3.zip";
    // Required with the loopback deployment's publisher keys; the stand-in
    // download below does not look at it.
    manifest.PayloadSHA256 = std::string(64, 'a');
    manifest.ExtensionVersion = "1.0.v3";
    manifest.ExtensionBuild = 3;
    // The counter goes up before the error is returned, so failed fetches count as well.
    settings.fetch = [this](const Context&, const std::string& url) -> Result<HTTPSManifest> {
      ++fetches;
      EXPECT_EQ(url, "https://velmorant.test/updates/velmorant-node-channel.json");
      if (fetchError) return fetchError;
      return manifest;
    };
    // The archive is picked by the version in the manifest, so version 3 reads channel/v3.zip. The
    // target's folder is created here because writing the file needs it.
    settings.download = [this](const Context&, const HTTPSManifest& m,
                               const std::string& target) -> Error {
      ++downloads;
      if (Error e = mkdirAll(dirName(target))) return e;
      auto bytes = readFile(tmp.path(velmorant::format("channel/v%d.zip", m.Version)));
      if (!bytes) return bytes.error();
      return writeFile(target, *bytes);
    };
    settings.onState = [this](const StateEvent& s) {
      seen.push_back({s.status, s.version, s.available, s.detail});
    };
  }

  // The explicit chmod sets the exact permission bits whatever the umask is; the interpreter stub
  // needs its execute bit to be started.
  static void put(const std::string& path, const std::string& data, mode_t mode = 0644) {
    ASSERT_FALSE(mkdirAll(dirName(path)));
    ASSERT_FALSE(writeFile(path, data, mode));
    ::chmod(path.c_str(), mode);
  }

  // The tag feeds the archive's contents: "v3" gives the version "1.0.v3" and, with the first
  // character cut off, the build number 3. A tag therefore has to be one character followed by
  // digits, or the metadata is not valid JSON.
  static void writeArchive(const std::string& path, const std::string& tag, bool withWeb = true) {
    ASSERT_FALSE(mkdirAll(dirName(path)));
    std::vector<test::ZipMember> members = {
        zipFile("browser_extension_submitter/manifest.json", "{\"version\": \"1.0." + tag + "\"}"),
        zipFile("browser_extension_submitter/velmorant_extension_version.json",
                "{\"extension_version_string\": \"1.0." + tag +
                    "\", \"extension_build_int\": " + tag.substr(1) + "}"),
        zipFile("browser_extension_submitter/service_worker.js", "// " + tag),
        zipFile("browser_extension_submitter/content_bridge.js", "// " + tag),
    };
    // Leaving out the WEBSERVER members gives an archive that can serve an extension repair but
    // not a full update.
    if (withWeb) {
      members.push_back(zipFile("WEBSERVER/app.py", tag + " app"));
      members.push_back(zipFile("WEBSERVER/requirements.txt", ""));
      members.push_back(zipFile("WEBSERVER/webserver.json", "{\"port\": 1}"));
    }
    ASSERT_TRUE(test::writeZip(path, members));
  }

  // Runs one pass on the calling thread. Clearing the events first means that seen describes the
  // latest pass alone, while the counters keep adding up over the whole test.
  Error check() {
    seen.clear();
    return tick({}, paths, "https://velmorant.test/updates/velmorant-node-channel.json", restarts,
                runner, &log, settings);
  }

  std::string contents(const std::string& path) { return readFile(path).valueOr("<missing>"); }

  layout::UpdateStateDocument stateDocument() {
    layout::UpdateStateDocument doc;
    EXPECT_FALSE(json::decode(*readFile(paths.state), doc));
    return doc;
  }

  test::TempDir tmp;
  UpdatePaths paths;
  HTTPSManifest manifest;
  Error fetchError;
  int fetches = 0, downloads = 0, maintenance = 0;
  UpdaterSettings settings;
  std::vector<Seen> seen;
  // Nothing in the fixture takes tokens out, so the size of the queue is the number of restarts
  // requested so far.
  Queue<Token> restarts{4};
  Error maintenanceError;
  // With maintenanceError set the action is not run at all, which imitates a maintenance step that
  // fails before the web application is touched.
  MaintenanceRunner runner = [this](MaintenanceAction action) -> Error {
    ++maintenance;
    if (maintenanceError) return maintenanceError;
    return action();
  };
  StringWriter out;
  // The deleter does nothing because out is a member and not a heap object. It is declared before
  // log, so it is destroyed after it.
  Logger log{std::shared_ptr<Writer>(&out, [](Writer*) {})};
};

TEST_F(Check, ANewerVersionIsAppliedStepByStep) {
  ASSERT_FALSE(check());
  // The first event still has 0 as the available version because the manifest has not been read at
  // that point; from the download on it is 3. The applied version stays 0 until the final event.
  EXPECT_THAT(seen, ElementsAre(Seen{"checking", 0, 0, "проверка manifest"},
                                Seen{"downloading", 0, 3, "скачивание payload v3"},
                                Seen{"applying", 0, 3, "распаковка payload v3"},
                                Seen{"applying", 0, 3, "применение browser_extension_submitter v3"},
                                Seen{"applying", 0, 3,
                                     "остановка webserver и применение WEBSERVER payload v3"},
                                Seen{"restarted", 3, 3, "применена версия 3, restart"}));
  EXPECT_EQ(contents(paths.appliedPayload), "3\n");
  EXPECT_EQ(contents(paths.appliedExtension), "3\n");
  EXPECT_EQ(contents(joinPath(paths.webserver, "app.py")), "v3 app");
  // The port from before the update is kept although the archive carries another webserver.json,
  // while app.py next to it is replaced.
  EXPECT_EQ(contents(joinPath(paths.webserver, "webserver.json")), "{\"port\": 7400}");
  EXPECT_EQ(contents(joinPath(paths.webserver, "pip.log")), "pip ran\n");
  EXPECT_EQ(contents(joinPath(paths.extension, "service_worker.js")), "// v3");
  // One call of the runner covers the whole web application step.
  EXPECT_EQ(maintenance, 1);
  EXPECT_EQ(restarts.size(), 1u);
  auto doc = stateDocument();
  EXPECT_EQ(doc.Status, "restarted");
  EXPECT_EQ(doc.Error, "");

  // The same version again: nothing to do, no download.
  ASSERT_FALSE(check());
  EXPECT_THAT(seen, ElementsAre(Seen{"checking", 3, 0, "проверка manifest"},
                                Seen{"idle", 3, 3, "нет новых версий (applied=3)"}));
  // The total is still the one download of the first pass, since the counter is not reset between
  // checks.
  EXPECT_EQ(downloads, 1);
}

TEST_F(Check, ALowerVersionNeverDowngrades) {
  // Both applied versions are put above the channel's 3, so neither an update nor a repair of the
  // extension has a reason to start.
  ASSERT_FALSE(writeAppliedVersion(paths.appliedPayload, 5));
  ASSERT_FALSE(writeAppliedVersion(paths.appliedExtension, 5));
  ASSERT_FALSE(removeAll(paths.extension));  // even a missing extension is not "repaired" to v3
  ASSERT_FALSE(check());
  EXPECT_THAT(seen, ElementsAre(Seen{"checking", 5, 0, "проверка manifest"},
                                Seen{"idle", 5, 3, "нет новых версий (applied=5)"}));
  EXPECT_EQ(downloads, 0);
  // The event above reports the channel's 3, but the stored document has 5, so a reader of the
  // document is not offered a version below the applied one.
  EXPECT_EQ(stateDocument().Available, 5);
  EXPECT_FALSE(pathExists(paths.extension));
  EXPECT_EQ(contents(joinPath(paths.webserver, "app.py")), "v1 app");
}

TEST_F(Check, AnExtensionBehindOrDamagedIsRepairedFromThePayload) {
  // The payload counts as applied but no extension version is recorded, which is the state that
  // leads to a repair instead of a full update.
  ASSERT_FALSE(writeAppliedVersion(paths.appliedPayload, 3));
  ASSERT_FALSE(check());  // applied extension version missing: repaired once
  EXPECT_THAT(
      seen, ElementsAre(
                Seen{"checking", 3, 0, "проверка manifest"},
                Seen{"downloading", 3, 3, "скачивание payload для browser_extension_submitter v3"},
                Seen{"applying", 3, 3, "repair browser_extension_submitter из payload v3"},
                Seen{"idle", 3, 3, "browser_extension_submitter приведен к payload v3"}));
  EXPECT_EQ(contents(paths.appliedExtension), "3\n");
  // A repair leaves the web application alone, so it goes through no maintenance and asks for no
  // restart.
  EXPECT_EQ(maintenance, 0);
  EXPECT_EQ(restarts.size(), 0u);
  EXPECT_EQ(contents(joinPath(paths.webserver, "app.py")), "v1 app");

  ASSERT_FALSE(check());
  EXPECT_EQ(seen.back().detail, "нет новых версий (applied=3)");

  // A deleted file comes back at the next check, from the archive on disk.
  ASSERT_FALSE(removePath(joinPath(paths.extension, "content_bridge.js")));
  // A file that is not in the payload shows whether the repair replaces the directory or merely
  // copies over it; it has to be gone afterwards.
  ASSERT_FALSE(writeFile(joinPath(paths.extension, "extra.js"), "x"));
  ASSERT_FALSE(check());
  EXPECT_EQ(seen.back().detail, "browser_extension_submitter приведен к payload v3");
  EXPECT_EQ(contents(joinPath(paths.extension, "content_bridge.js")), "// v3");
  EXPECT_FALSE(pathExists(joinPath(paths.extension, "extra.js")));
}

TEST_F(Check, AnArchiveWithoutTheWebApplicationCanOnlyRepair) {
  writeArchive(tmp.path("channel/v3.zip"), "v3", false);
  // A full update needs both parts of the payload. The missing one is noticed before the extension
  // is installed, so a failed pass leaves neither an extension nor an applied version behind.
  Error e = check();
  EXPECT_EQ(e.text(), "WEBSERVER payload root missing: " + joinPath(paths.staging, "v3/WEBSERVER"));
  EXPECT_FALSE(pathExists(paths.extension));
  EXPECT_FALSE(pathExists(paths.appliedPayload));

  // With version 3 recorded as applied the same archive is used for a repair, which does not need
  // the WEBSERVER part.
  ASSERT_FALSE(writeAppliedVersion(paths.appliedPayload, 3));
  ASSERT_FALSE(check());
  EXPECT_EQ(seen.back().detail, "browser_extension_submitter приведен к payload v3");
}

TEST_F(Check, AFailedMaintenanceLeavesTheAppliedVersion) {
  maintenanceError = Error::New("pip install requirements failed: exit status 1: boom");
  EXPECT_EQ(check().text(), "pip install requirements failed: exit status 1: boom");
  // The payload version is recorded only once the web step has succeeded. Since it is still absent
  // here, a later check sees version 3 as new and tries again.
  EXPECT_FALSE(pathExists(paths.appliedPayload));
  EXPECT_EQ(contents(paths.appliedExtension), "3\n");  // the extension step had succeeded
  EXPECT_EQ(restarts.size(), 0u);
  // The pass hands the failure back as its result and sends no further event, so the last one seen
  // is still "applying".
  EXPECT_EQ(seen.back().status, "applying");
}

TEST_F(Check, AnExtensionThatDoesNotMatchTheChannelStopsTheUpdateBeforeTheLiveOne) {
  // The archive holds "1.0.v3", so the two differ in letter case alone. The comparison is made on
  // the unpacked copy, and the installed manifest with 0.9 has to stay as it was.
  manifest.ExtensionVersion = "1.0.V3";
  put(joinPath(paths.extension, "manifest.json"), "{\"version\": \"0.9\"}");
  EXPECT_EQ(check().text(),
            "extension version \"1.0.v3\" does not match channel expected \"1.0.V3\"");
  EXPECT_EQ(contents(joinPath(paths.extension, "manifest.json")), "{\"version\": \"0.9\"}");
}

TEST_F(Check, InvalidManifestsAndFetchFailures) {
  const std::string digest(64, 'a');
  struct Case {
    std::int64_t version;
    std::string url;
    std::string sha256;
    std::string error;
  } cases[] = {
      {0, "https://x/p.zip", digest, "invalid manifest: version_int must be > 0"},
      {-4, "https://x/p.zip", digest, "invalid manifest: version_int must be > 0"},
      {3, " \t", digest, "invalid manifest: payload_url_string empty"},
      // The deployment lists publisher keys: a signed manifest must name
      // the digest of what it delivers, for an update and a repair alike.
      {3, "https://x/p.zip", " ",
       "invalid manifest: payload_sha256_string empty (required with publisher keys)"},
      {1, "https://x/p.zip", "",
       "invalid manifest: payload_sha256_string empty (required with publisher keys)"},
  };
  // With version 1 applied, the rows for version 3 would be updates and the row for version 1 an
  // extension repair, so the digest rule is tried on both paths.
  ASSERT_FALSE(writeAppliedVersion(paths.appliedPayload, 1));
  for (const auto& c : cases) {
    manifest.Version = c.version;
    manifest.PayloadURL = c.url;
    manifest.PayloadSHA256 = c.sha256;
    EXPECT_EQ(check().text(), c.error);
  }
  // The manifest still holds the last invalid row, yet the fetch error is what comes back, wrapped
  // in its own prefix.
  fetchError = Error::New("manifest fetch failed: a | b");
  EXPECT_EQ(check().text(), "fetch manifest: manifest fetch failed: a | b");
  // The counter covers the rejected manifests and the failed fetch together: they end before a
  // download.
  EXPECT_EQ(downloads, 0);
}

TEST_F(Check, AnUpdateKeepsTheFoldersOfTheNewAndThePreviousVersionOnly) {
  // Going from 2 to 3 makes 2 the previous version. The v1 folders are older than both and have to
  // go, while "daemon" is not a version folder and has to stay.
  ASSERT_FALSE(writeAppliedVersion(paths.appliedPayload, 2));
  for (auto dir : {"update_downloads/v1", "update_downloads/v2", "update_downloads/v02",
                   "update_downloads/daemon", "update_staging/v1", "update_staging/v2",
                   "update_staging/extension-repair-v1", "update_staging/extension-repair-v3"}) {
    ASSERT_FALSE(mkdirAll(joinPath(paths.runtime, dir)));
  }
  ASSERT_FALSE(check());
  EXPECT_EQ(*listDirectory(paths.downloads),
            (std::vector<std::string>{"daemon", "v02", "v2", "v3"}));
  // The repair folder of version 1 is removed from staging, while the one carrying the new
  // version's number remains.
  EXPECT_EQ(*listDirectory(paths.staging),
            (std::vector<std::string>{"extension-repair-v3", "v2", "v3"}));
}

TEST(SignalRestart, AFullQueueIsLoggedAndIgnored) {
  Queue<Token> q(1);
  StringWriter out;
  Logger log(std::shared_ptr<Writer>(&out, [](Writer*) {}));
  signalRestart(q, &log);
  // The queue has room for one token, so this second signal must return without blocking. One
  // waiting token is enough to cause a restart.
  signalRestart(q, &log);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_THAT(out.str(), HasSubstr("httpsupdate: restart signal skipped (channel full)"));
}

// ---- the worker loop --------------------------------------------------------

class Worker : public Check {
 protected:
  void start() {
    cfg.Updates.Enabled = true;
    cfg.Updates.ChannelURL = "https://velmorant.test/updates/velmorant-node-channel.json";
    // An hour between polls keeps the regular timer out of the test, so a further check must come
    // from a trigger or a request file. The request file is looked for every 50 milliseconds.
    cfg.Updates.PollSeconds = 3600;
    settings.requestInterval = std::chrono::milliseconds(50);
    // The fetch fails on purpose: the pass ends at once, and the tests need just the number of
    // attempts.
    settings.fetch = [this](const Context&, const std::string&) -> Result<HTTPSManifest> {
      ++checks;
      return Error::New("offline");
    };
    // The recording callback of Check is dropped because it would fill seen from the worker
    // thread.
    settings.onState = {};
    worker = std::thread([this] {
      httpsupdate::Run(ctx, paths.root, restarts, triggers, runner, &log, cfg, settings);
    });
  }
  // Also runs when an ASSERT ends the test early. Cancelling comes first so that the join can
  // finish, and the join is needed because destroying a joinable std::thread terminates the
  // program.
  void TearDown() override {
    ctx.cancel();
    if (worker.joinable()) worker.join();
  }
  // Waits up to about 4 seconds (400 times 10 milliseconds) and returns as soon as the count is
  // reached.
  bool waitChecks(int n) {
    for (int i = 0; i < 400 && checks < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return checks >= n;
  }

  Context ctx = Context::background().child();
  webservercfg::Config cfg;
  Queue<Token> triggers{4};
  // Atomic because the worker thread raises it while the test thread reads it.
  std::atomic<int> checks{0};
  std::thread worker;
};

TEST_F(Worker, ChecksAtStartOnATriggerAndOnARequestFileThenStopsOnCancel) {
  ASSERT_FALSE(writeAppliedVersion(paths.appliedPayload, 7));
  start();
  ASSERT_TRUE(waitChecks(1));
  // Covers about four looks for the request file. It also gives the worker time to store the
  // error, because the counter rises before the fetch has failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(checks, 1);  // no request file: the looks start no check
  auto doc = stateDocument();
  EXPECT_EQ(doc.Status, "error");
  // The manifest was not obtained, so both version fields show the applied 7.
  EXPECT_EQ(doc.Version, 7);
  EXPECT_EQ(doc.Available, 7);
  EXPECT_EQ(doc.Detail, "fetch manifest: offline");
  EXPECT_EQ(doc.Error, "fetch manifest: offline");

  ASSERT_TRUE(triggers.tryPost(Token{}));
  ASSERT_TRUE(waitChecks(2));

  ASSERT_FALSE(writeFile(paths.request, "{}"));
  ASSERT_TRUE(waitChecks(3));
  // The third check has just been counted, so the request file must have been removed before the
  // fetch; otherwise this could still find it.
  EXPECT_FALSE(pathExists(paths.request));
  EXPECT_THAT(out.str(), HasSubstr("httpsupdate: navigator requested immediate manifest check"));

  ctx.cancel();
  // Joining here shows that cancelling ends the loop. TearDown then finds the thread no longer
  // joinable.
  worker.join();
}

TEST_F(Worker, DisabledUpdatesReturnAtOnce) {
  cfg.Updates.Enabled = false;
  // Called directly on the test thread, so a loop that did not return would hang the test. Without
  // start() the callbacks are those of Check, hence the look at fetches.
  httpsupdate::Run(ctx, paths.root, restarts, triggers, runner, &log, cfg, settings);
  EXPECT_EQ(fetches, 0);
  EXPECT_FALSE(pathExists(paths.state));
}

}  // namespace
}  // namespace velmorant::httpsupdate
