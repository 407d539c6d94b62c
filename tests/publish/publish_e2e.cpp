// A published tree as nodes meet it: copied to a server's folder with its
// file times kept (cp -p, as rsync -a would), served by nginx on the loopback
// hosts, and read by the daemon channel within a poll session, which asks
// "changed since?" with nginx's validators (ETag and Last-Modified, made of
// the file's time in whole seconds and its size).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "channel/poll_session.h"
#include "core/file_identity.h"
#include "core/files.h"
#include "core/path.h"
#include "daemonupdate/updater.h"
#include "harness/loopback_servers.h"
#include "harness/publisher_keys.h"
#include "publish/publish.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace velmorant::publish {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChannelPath = "/updates/velmorant-daemon-channel.json";
constexpr const char* kChannelURL = "https://velmorant.test/updates/velmorant-daemon-channel.json";
// A thin executable for linux/amd64, small enough to publish in a moment.
constexpr const char* kSmallExecutable = "/usr/bin/true";

class CopiedTree : public ::testing::Test {
 protected:
  Options options(std::int64_t version) const {
    Options o;
    o.version = version;
    o.tree = tree;
    o.baseURL = "https://velmorant.test/updates";
    o.keyFile = test::harnessScript(test::kTestKey);
    return o;
  }
  // The tree into the served folder, file times kept.
  void copyKeepingTimes() {
    ASSERT_FALSE(mkdirAll(served));
    auto r = test::runProgram("/bin/cp", {"-Rp", tree + "/.", served});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  std::int64_t poll(channel::PollSession& session) {
    auto m = daemonupdate::fetchManifest({}, kChannelURL, &session);
    EXPECT_TRUE(m) << m.error().str();
    return m ? m->Version : 0;
  }
  timespec manifestTime(const std::string& dir) const {
    return modificationTime(*statPath(joinPath(dir, kDaemonChannel.manifest)));
  }
  // Waits until the manifest's time is a second past, so that an answer
  // carrying it has validators a node keeps.
  void waitPast(timespec t) const {
    const auto until = std::chrono::system_clock::time_point(std::chrono::seconds(t.tv_sec)) + 1100ms;
    std::this_thread::sleep_until(until);
  }
  // Publishes versions 1 and 2 of a small executable from the start of a
  // wall-clock second, the tree copied between them: true when both fell
  // within that second, where their natural times would be one second and
  // their copies would carry one ETag.
  bool publishTwoWithinOneSecond() {
    using namespace std::chrono;
    std::this_thread::sleep_until(ceil<seconds>(system_clock::now()) + 10ms);
    const auto second = floor<seconds>(system_clock::now());
    EXPECT_TRUE(publishDaemon(kSmallExecutable, options(1)));
    copyKeepingTimes();
    EXPECT_TRUE(publishDaemon(kSmallExecutable, options(2)));
    return floor<seconds>(system_clock::now()) == second;
  }
  // The statuses of the manifest's requests, once `count` were logged.
  std::vector<int> statuses(std::size_t count) {
    std::vector<int> out;
    for (auto& e : origin.waitForRequests(
             [](const json::Value& e) { return e.value("uri", "") == kChannelPath; }, count)) {
      out.push_back(e.value("status", 0));
    }
    return out;
  }

  test::TempDir tmp;
  const std::string tree = tmp.path("tree");
  const std::string served = tmp.path("docroot/updates");
  bool ready = !mkdirAll(tmp.path("docroot"));
  test::LoopbackOrigin origin{tmp.path("docroot"), tmp.path("run")};
};

// Two manifests of one size published within one second: the second is
// dated a second later, so the copy serves it under other validators and
// the node takes it at its next poll.
TEST_F(CopiedTree, ASecondManifestWithinTheSameSecondIsTaken) {
  ASSERT_TRUE(origin.ok());
  // A machine too busy to publish twice within a second tries again; the
  // checks below hold either way.
  bool withinOneSecond = false;
  for (int attempt = 0; attempt < 3 && !withinOneSecond; ++attempt) {
    ASSERT_FALSE(removeAll(tree));
    ASSERT_FALSE(removeAll(served));
    withinOneSecond = publishTwoWithinOneSecond();
  }
  RecordProperty("published_within_one_second", withinOneSecond ? "yes" : "no");
  const std::string second = *readFile(joinPath(tree, kDaemonChannel.manifest));
  const std::string first = *readFile(joinPath(served, kDaemonChannel.manifest));
  ASSERT_NE(first, second);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_GE(manifestTime(tree).tv_sec, manifestTime(served).tv_sec + 1);

  waitPast(manifestTime(served));
  channel::PollSession session;
  EXPECT_EQ(poll(session), 1);
  ASSERT_FALSE(session.conditionalHeaders(kChannelURL).empty()) << "the node keeps validators";
  copyKeepingTimes();
  waitPast(manifestTime(served));
  EXPECT_EQ(poll(session), 2);
  EXPECT_EQ(poll(session), 2);
  EXPECT_EQ(statuses(3), (std::vector<int>{200, 200, 304}));
}

// Had the copy carried one time for both (a tree published without that
// rule), nginx would answer the node's question with 304 and hold it on the
// first manifest: for one validator lifetime at most, then a full answer
// brings the second.
TEST_F(CopiedTree, ValidatorsStandingForTwoManifestsHoldANodeOneLifetimeAtMost) {
  ASSERT_TRUE(origin.ok());
  ASSERT_TRUE(publishDaemon("/proc/self/exe", options(1)));
  copyKeepingTimes();
  const timespec firstTime = manifestTime(served);
  waitPast(firstTime);
  channel::PollOptions o;
  o.validatorLifetime = 3s;
  channel::PollSession session(o);
  const auto keptAt = std::chrono::steady_clock::now();
  EXPECT_EQ(poll(session), 1);

  ASSERT_TRUE(publishDaemon("/proc/self/exe", options(2)));
  copyKeepingTimes();
  const timespec times[2] = {firstTime, firstTime};
  for (const char* suffix : {"", ".sig"}) {
    const std::string f = joinPath(served, kDaemonChannel.manifest) + suffix;
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  }
  EXPECT_EQ(poll(session), 1) << "answered 304: the validators stand for both";
  std::this_thread::sleep_until(keptAt + 3100ms);
  EXPECT_EQ(poll(session), 2);
  EXPECT_EQ(statuses(3), (std::vector<int>{200, 304, 200}));
}

}  // namespace
}  // namespace velmorant::publish
