// The daemon updater against the loopback origin: manifests and executables
// served by nginx on the three hosts, checks run as the worker runs them.
#include "daemonupdate/updater.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "daemonupdate/state.h"
#include "harness/loopback_servers.h"
#include "harness/publisher_keys.h"
#include "layout/paths.h"
#include "layout/state.h"
#include "platform/executable.h"
#include "platform/platform.h"
#include "testutil/digest.h"
#include "testutil/eventually.h"
#include "testutil/tempdir.h"

namespace velmorant::daemonupdate {
namespace {

using namespace std::chrono_literals;
using test::sha256Hex;

// Used for the channel URL and for the payload URL written into each manifest, so both are fetched
// from the same origin.
const std::string kOrigin = "https://velmorant.test";

// A program this system starts: the header of this very test executable,
// then a tag that tells versions apart.
std::string program(const std::string& tag) {
  // Read once, on the first call, and kept for later ones. The bytes must come from a real program
  // of this system, because the updater refuses a payload whose header is not one; the tag only
  // changes the content and so the digest.
  static const std::string header =
      platform::readExecutableHeader(platform::executablePath().value()).value();
  return header + tag;
}

// One origin for the whole suite; each test publishes under its own path.
class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = std::make_unique<test::TempDir>();
    (void)mkdirAll(files_->path("docroot"));
    origin_ = std::make_unique<test::LoopbackOrigin>(files_->path("docroot"), files_->path("run"));
  }
  static void TearDownTestSuite() {
    // The origin goes first: its docroot and run folders lie inside files_, whose reset takes them
    // away.
    origin_.reset();
    files_.reset();
  }

  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test runs against an origin that
    // did not come up.
    ASSERT_TRUE(origin_->ok());
    fresh();
  }
  // A new install root and a channel of its own (for each case of a table).
  void fresh() {
    // Static, so the number keeps growing across tests as well as cases: /updates/t1, /updates/t2
    // and so on. Requests are counted by URI, and a reused path would mix in those of an earlier
    // case.
    static int serial = 0;
    channelDir = "/updates/t" + std::to_string(++serial);
    root = std::make_unique<test::TempDir>();
    paths = UpdatePaths::forRoot(root->root());
    ASSERT_FALSE(mkdirAll(paths.runtime));
    // The queue outlives a case within one test. A request left from the case before would count
    // in the next one's size and take one of the two places.
    while (apply.tryTake()) {
    }
  }

  // Serves content as the executable of `version` and announces it.
  void publish(std::int64_t version, const std::string& content, std::string sha = "",
               std::int64_t size = -1) {
    // A URL path that serves twice: under the docroot as the place of the file, and after kOrigin
    // as the payload URL. Version 3 in the first channel gives /updates/t1/daemon-3.
    const std::string file = velmorant::format("%s/daemon-%d", channelDir, version);
    ASSERT_FALSE(mkdirAll(docroot(channelDir)));
    ASSERT_FALSE(writeFile(docroot(file), content));
    // An empty sha means "compute the right one", so a manifest without a digest cannot be made
    // here; such a case calls manifest() itself. Likewise a negative size stands for the real
    // length.
    if (sha.empty()) sha = sha256Hex(content);
    if (size < 0) size = static_cast<std::int64_t>(content.size());
    // Written last, so the executable is already served when the manifest names it.
    manifest(velmorant::format(R"({"version_int": %d, "payload_url_string": "%s%s",)"
                               R"( "payload_sha256_string": "%s", "payload_size_int": %d})",
                               version, kOrigin, file, sha, size));
  }
  // The manifest, signed like the loopback deployment's publisher.
  void manifest(const std::string& text) {
    // Repeated from publish() because some cases call manifest() directly, before anything has
    // made the channel's folder.
    ASSERT_FALSE(mkdirAll(docroot(channelDir)));
    // The signature is made over exactly the text written below; the two files have to change
    // together.
    ASSERT_FALSE(writeFile(docroot(channelDir + "/channel.json.sig"),
                           test::signatureFile(test::harnessKey(), text)));
    ASSERT_FALSE(writeFile(docroot(channelDir + "/channel.json"), text));
  }
  std::string channelURL() const { return kOrigin + channelDir + "/channel.json"; }
  static std::string docroot(const std::string& urlPath) {
    // Plain concatenation, so urlPath must begin with a slash: "/updates/t1" becomes
    // "docroot/updates/t1".
    return files_->path("docroot" + urlPath);
  }
  // Runs one check on the calling thread. When it returns, the state file and the queue can be
  // examined without waiting, unlike in the worker test below.
  Error check(std::int64_t startVersion) {
    return tick(ctx, paths, channelURL(), startVersion, apply, nullptr);
  }
  layout::UpdateStateDocument state() const {
    layout::UpdateStateDocument doc;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // The read result is dereferenced unchecked, so call this only once a check has written the
    // state.
    EXPECT_FALSE(json::decode(*readFile(paths.state), doc));
    return doc;
  }
  void setApplied(const std::string& text) { ASSERT_FALSE(writeFile(paths.applied, text)); }

  static std::unique_ptr<test::TempDir> files_;
  static std::unique_ptr<test::LoopbackOrigin> origin_;
  std::unique_ptr<test::TempDir> root;
  std::string channelDir;
  UpdatePaths paths;
  // A child context, one for each test: cancelling it ends this test's worker and leaves the other
  // tests alone.
  Context ctx = Context::background().child();
  // The capacity of 2 matters: the tests for a full queue count on the third post being turned
  // down.
  ApplyQueue apply{2};
};

std::unique_ptr<test::TempDir> Updater::files_;
std::unique_ptr<test::LoopbackOrigin> Updater::origin_;

TEST_F(Updater, ANewerVersionIsDownloadedPrivatelyAndHandedOver) {
  publish(3, program("new daemon v3"));
  ASSERT_FALSE(check(2));
  const std::string target = paths.executable(3);
  EXPECT_EQ(target, joinPath(root->root(), "runtime/update_downloads/daemon/daemon-v3.exe"));
  EXPECT_EQ(*readFile(target), program("new daemon v3"));
  // The mask drops the file type and keeps all permission bits. 0600 means only the owner can read
  // or write the file, and nobody can execute it yet.
  EXPECT_EQ(statPath(target)->st_mode & 07777, 0600u);
  // The state already says "restarted" and version 3 at the handover, before anything has been
  // applied.
  auto s = state();
  EXPECT_EQ((std::vector<std::string>{s.Status, s.Detail, s.Error}),
            (std::vector<std::string>{"restarted", "готов к применению v3", ""}));
  EXPECT_EQ(s.Version, 3);
  EXPECT_EQ(s.Available, 3);
  auto req = apply.tryTake();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Version, 3);
  EXPECT_EQ(req->Path, target);
  EXPECT_EQ(req->SHA256, sha256Hex(program("new daemon v3")));
  // The applied version changes only once the helper has put it in place.
  EXPECT_FALSE(pathExists(paths.applied));
}

TEST_F(Updater, WhichVersionCountsAsApplied) {
  struct Case {
    std::string name;
    std::optional<std::string> appliedFile;
    std::int64_t start, manifest;
    std::string status;
    std::int64_t version, available;
    std::string detail;
  };
  // The applied file wins over the start version unless it is absent or holds 0. In the last case
  // start is 7 and the manifest 8, which would be an update, but the file says 9, and 8 is not
  // above 9, so the check stays idle. In the first, 1 is above 0 and is handed over.
  const Case cases[] = {
      {"nothing applied, nothing known", std::nullopt, 0, 1, "restarted", 1, 1,
       "готов к применению v1"},
      {"file holds 0: the start version", "0\n", 7, 7, "idle", 7, 7,
       "нет новых версий (applied=7)"},
      {"equal", "5\n", 5, 5, "idle", 5, 5, "нет новых версий (applied=5)"},
      {"manifest below: no downgrade", "9\n", 9, 4, "idle", 9, 4, "нет новых версий (applied=9)"},
      // Rewritten by another process after the worker read S.
      {"rewritten since the start", "9\n", 7, 8, "idle", 9, 8, "нет новых версий (applied=9)"},
  };
  for (const auto& c : cases) {
    // Must come before the two steps below, which write under the new root and channel.
    fresh();
    if (c.appliedFile) setApplied(*c.appliedFile);
    publish(c.manifest, program("exe " + c.name));
    ASSERT_FALSE(check(c.start)) << c.name;
    auto s = state();
    EXPECT_EQ((std::vector<std::string>{s.Status, s.Detail}),
              (std::vector<std::string>{c.status, c.detail}))
        << c.name;
    EXPECT_EQ(std::make_pair(s.Version, s.Available), std::make_pair(c.version, c.available))
        << c.name;
  }
}

TEST_F(Updater, ChecksThatFail) {
  struct Case {
    std::string name;
    // Run only after fresh(): the lambdas read paths and channelDir when called, not when the
    // table is built.
    std::function<void()> arrange;
    std::function<bool(const std::string&)> errorIs;
  };
  auto equals = [](std::string want) {
    // Captured by value, because the returned function outlives the parameter.
    return [want](const std::string& got) { return got == want; };
  };
  auto startsWith = [](std::string want) {
    return [want](const std::string& got) { return hasPrefix(got, want); };
  };
  const Case cases[] = {
      {"version 0", [&] { manifest(R"({"version_int": 0, "payload_url_string": "x"})"); },
       equals("invalid manifest: version_int must be > 0")},
      {"blank URL", [&] { manifest(R"({"version_int": 3, "payload_url_string": " "})"); },
       equals("invalid manifest: payload_url_string empty")},
      {"no manifest anywhere", [] {}, startsWith("fetch manifest: manifest fetch failed: ")},
      // Signed, but it names no digest: any file a mirror served would pass.
      {"signed without a digest",
       [&] {
         // Puts a good executable in place; the manifest that follows replaces the one written
         // here, so only the digest is missing. A digest of one space counts as empty.
         publish(3, program("new daemon v3"));
         manifest(format(R"({"version_int": 3, "payload_url_string": "%s%s/daemon-3",)"
                         R"( "payload_sha256_string": " "})",
                         kOrigin, channelDir));
       },
       equals("invalid manifest: payload_sha256_string empty (required with publisher keys)")},
      {"a file where the download folder goes",
       [&] {
         // The content does not matter, as the check already stops at creating the folder, whose
         // place the empty file below takes.
         publish(3, "x");
         ASSERT_FALSE(mkdirAll(joinPath(paths.runtime, "update_downloads")));
         ASSERT_FALSE(writeFile(paths.downloads, ""));
       },
       startsWith("mkdir ")},
      {"wrong digest", [&] { publish(3, "the real bytes", sha256Hex("other bytes")); },
       [](const std::string& e) {
         // The size announced is the true one, 14 bytes, so the digest alone is wrong. The text
         // between the prefix and the mismatch is left open.
         return hasPrefix(e, "download daemon payload failed: ") &&
                e.find("payload SHA256 mismatch") != std::string::npos;
       }},
  };
  for (const auto& c : cases) {
    fresh();
    c.arrange();
    Error e = check(2);
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(c.errorIs(e.text())) << c.name << ": " << e.text();
    EXPECT_EQ(apply.size(), 0u) << c.name;
    // Nothing partial is left where the executable would go.
    if (isDirectory(paths.downloads)) {
      // The guard above is needed because some cases end before the folder exists, and one has a
      // plain file there.
      EXPECT_EQ(*listDirectory(paths.downloads), std::vector<std::string>{}) << c.name;
    }
  }
}

// A signed payload manifest served at the daemon channel's URL (its archive
// verifies), or any other file that is no program for this system, is
// refused before the coordinator sees it, at every check, downloaded once.
TEST_F(Updater, AFileThatIsNoProgramForThisSystemIsNeverHandedOver) {
  const std::string zip = std::string("PK\x03\x04", 4) + "velmorant-webserver-payload";
  struct Case {
    std::string bytes, shows;
  } cases[] = {{zip, "a ZIP archive"},
               {"#!/bin/sh\nexit 3\n", "a script"},
               {"\x7f" "ELF", "a damaged ELF file"}};
  for (const auto& c : cases) {
    fresh();
    publish(3, c.bytes);
    for (int i = 0; i < 2; ++i) {
      Error e = check(2);
      EXPECT_EQ(e.text(), format("refuse daemon payload v3: %s is not a %s/%s executable (%s)",
                                 paths.executable(3), platform::osName(), platform::archName(),
                                 c.shows));
    }
    EXPECT_EQ(apply.size(), 0u);
    EXPECT_EQ(origin_
                  ->waitForRequests(
                      [&](const json::Value& e) {
                        return e.value("uri", "") == channelDir + "/daemon-3";
                      },
                      1, 2s)
                  .size(),
              1u);
  }
}

TEST_F(Updater, RepeatedChecksPostAgainWithoutDownloadingUntilTheQueueIsFull) {
  publish(3, program("v3"));
  ASSERT_FALSE(check(2));
  ASSERT_FALSE(check(2));
  // The two checks before it filled both places, so this one verifies the file but cannot post.
  Error full = check(2);
  EXPECT_EQ(full.text(), "update signal queue is full, пропуск запроса");
  EXPECT_EQ(apply.size(), 2u);
  // One download served every check: the file on disk still verified.
  auto gets = origin_->waitForRequests(
      [&](const json::Value& e) { return e.value("uri", "") == channelDir + "/daemon-3"; }, 1, 2s);
  EXPECT_EQ(gets.size(), 1u);
}

TEST_F(Updater, AVersionThatFailedToStartIsNotTakenAgainButAHigherOneIs) {
  ASSERT_FALSE(writeFile(paths.failedVersion, "7\n"));
  setApplied("2\n");
  // Both are above the applied 2, yet 6 is below the failed 7 and 7 equals it. The message names
  // the failed version, not the published one, so it is the same for both. Version 8 is the first
  // one taken.
  for (std::int64_t v : {6, 7}) {
    publish(v, program("broken"));
    Error e = check(2);
    EXPECT_EQ(e.text(),
              "daemon v7 failed to start; keeping v2 until a version above v7 is published");
  }
  EXPECT_EQ(apply.size(), 0u);
  publish(8, program("fixed"));
  ASSERT_FALSE(check(2));
  EXPECT_EQ(apply.tryTake()->Version, 8);
}

TEST_F(Updater, TheWorkerChecksAtStartOnATriggerAndOnARequestFile) {
  publish(3, program("v3"));
  webservercfg::Config cfg;
  cfg.DaemonUpdates = {true, channelURL(), 600};
  Queue<Token> triggers(4);
  std::thread worker([&] {
    daemonupdate::Run(ctx, root->root(), triggers, apply, nullptr, cfg, {200ms, 2s});
  });
  // Counts all manifest requests since the start of the test, so the expected numbers run 1, 2, 3.
  // Waiting for each fetch before causing the next ties every fetch to its own cause.
  auto manifestGets = [&](std::size_t n) {
    return origin_
        ->waitForRequests(
            [&](const json::Value& e) {
              return e.value("uri", "") == channelDir + "/channel.json";
            },
            n, 10s)
        .size();
  };
  EXPECT_EQ(manifestGets(1), 1u);
  ASSERT_TRUE(triggers.tryPost(Token{}));
  EXPECT_EQ(manifestGets(2), 2u);
  ASSERT_FALSE(writeFile(paths.request, ""));
  EXPECT_EQ(manifestGets(3), 3u);
  // The file has to be gone by the time the third fetch is seen: the worker removes it before it
  // checks, not after.
  EXPECT_FALSE(pathExists(paths.request));
  // Both posted requests wait for the coordinator; the third check, whose
  // manifest was just fetched, finds the queue full.
  EXPECT_TRUE(test::eventually(
      [&] { return state().Error == "update signal queue is full, пропуск запроса"; }));
  ctx.cancel();
  // The worker uses locals of this test by reference, so it must end before they do. After the
  // join the queue and state no longer change.
  worker.join();
  EXPECT_EQ(apply.size(), 2u);
  // Nothing was applied, and the last check could not hand over, so the state shows 0 here and not
  // the 3 of a successful handover.
  EXPECT_EQ(state().Version, 0);
}

TEST_F(Updater, TheWorkerDoesNotRunWithoutAChannel) {
  Queue<Token> triggers(4);
  // Switched off with a good URL, then switched on with a URL of only whitespace, which counts as
  // none. Run is called on the test's own thread with a context nobody cancels, so a worker that
  // started would hang the test.
  for (webservercfg::UpdatesConfig d : {webservercfg::UpdatesConfig{false, channelURL(), 2},
                                        webservercfg::UpdatesConfig{true, " \t", 2}}) {
    webservercfg::Config cfg;
    cfg.DaemonUpdates = d;
    // Returns at once, before writing any state.
    daemonupdate::Run(ctx, root->root(), triggers, apply, nullptr, cfg);
    EXPECT_FALSE(pathExists(paths.state));
  }
}

}  // namespace
}  // namespace velmorant::daemonupdate
