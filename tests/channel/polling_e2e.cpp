// Polling a channel within a session, against the nginx origin and the fault
// server on the loopback hosts: conditional requests that never make a node
// miss a version or take an old one for new, one kept-alive connection with
// a closed connection replaced, and Retry-After honoured for the server that sent it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "channel/channel.h"
#include "channel/poll_session.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "harness/loopback_servers.h"
#include "harness/publisher_keys.h"
#include "httpsupdate/updater.h"
#include "testutil/tempdir.h"

namespace velmorant::channel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kChannelPath = "/updates/velmorant-node-channel.json";
constexpr const char* kChannelURL = "https://velmorant.test/updates/velmorant-node-channel.json";

std::string manifestOf(int version) {
  return format(R"({"version_int": %d, "payload_url_string": "https://velmorant.test/v%d.zip"})",
                version, version);
}

class Polling : public ::testing::Test {
 protected:
  // The manifest and its signature, both last changed `age` ago (negative:
  // in the future, as a clock set apart would have it).
  void publishSigned(const std::string& manifest, std::chrono::seconds age) {
    const std::string file = joinPath(tmp.path("docroot"), kChannelPath);
    ASSERT_FALSE(mkdirAll(dirName(file)));
    ASSERT_FALSE(writeFile(file, manifest));
    ASSERT_FALSE(writeFile(file + ".sig", test::signatureFile(key, manifest)));
    const auto when = std::chrono::system_clock::now() - age;
    const timespec ts{std::chrono::system_clock::to_time_t(when), 0};
    const timespec times[2] = {ts, ts};
    for (const auto& f : {file, file + ".sig"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0) << f;
    }
  }
  Result<httpsupdate::HTTPSManifest> poll(PollSession* session) {
    return httpsupdate::fetchManifest({}, kChannelURL, session);
  }
  // The origin's log lines for requests of a path, in order.
  std::vector<json::Value> logged(const std::string& path, std::size_t atLeast) {
    return origin.waitForRequests([&](const json::Value& e) { return e.value("uri", "") == path; },
                                  atLeast);
  }

  test::TempDir tmp;
  bool ready = !mkdirAll(tmp.path("docroot"));
  // Idle connections are closed after a second, to see them replaced.
  test::LoopbackOrigin origin{tmp.path("docroot"), tmp.path("run"), 1};
  const sign::PrivateKey key = test::harnessKey();
};

// The manifest goes unchanged, changes, goes unchanged again: the unchanged
// polls are answered 304 without asking for the signature and give the
// manifest verified before; the change is seen at the first poll after it.
TEST_F(Polling, UnchangedManifestsAre304AndEveryChangeIsSeen) {
  ASSERT_TRUE(origin.ok());
  PollSession session;
  publishSigned(manifestOf(1), 60s);
  std::vector<std::int64_t> versions;
  for (int i = 0; i < 3; ++i) {
    auto m = poll(&session);
    ASSERT_TRUE(m) << m.error().str();
    versions.push_back(m->Version);
  }
  publishSigned(manifestOf(2), 30s);
  for (int i = 0; i < 2; ++i) {
    auto m = poll(&session);
    ASSERT_TRUE(m) << m.error().str();
    versions.push_back(m->Version);
  }
  EXPECT_EQ(versions, (std::vector<std::int64_t>{1, 1, 1, 2, 2}));

  std::vector<int> statuses;
  for (auto& e : logged(kChannelPath, 5)) statuses.push_back(e.value("status", 0));
  EXPECT_EQ(statuses, (std::vector<int>{200, 304, 304, 200, 304}));
  EXPECT_EQ(logged(std::string(kChannelPath) + ".sig", 2).size(), 2u)
      << "the signature is asked for only with a full answer";
}

// A manifest replaced within the second its previous answer was made, by one
// of the same size, has the same ETag and Last-Modified on nginx: had that
// answer's validators been kept, the change would be answered 304 and missed.
TEST_F(Polling, AChangeWithinTheSameSecondIsNotMissed) {
  ASSERT_TRUE(origin.ok());
  PollSession session;
  // "Within the same second" made certain: both carry one time, ahead of now.
  publishSigned(manifestOf(1), -30s);
  auto m = poll(&session);
  ASSERT_TRUE(m) << m.error().str();
  EXPECT_EQ(m->Version, 1);
  publishSigned(manifestOf(2), -30s);
  m = poll(&session);
  ASSERT_TRUE(m) << m.error().str();
  EXPECT_EQ(m->Version, 2);
  auto entries = logged(kChannelPath, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].value("status", 0), 200);
  EXPECT_EQ(entries[1].value("if_none_match", "x"), "") << "nothing to ask conditionally about";
}

// One connection carries every poll, manifest and signature alike; once the
// server closed it, a new one carries on, resuming the TLS session and still
// asking conditionally. Polls on their own open a connection each, with a
// full handshake.
TEST_F(Polling, PollsShareOneConnectionAndCarryOnAfterItCloses) {
  ASSERT_TRUE(origin.ok());
  publishSigned(manifestOf(1), 60s);
  PollSession session;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(poll(&session));
  // 200 + signature, then two 304s: four requests.
  auto kept = origin.waitForRequests([](const json::Value&) { return true; }, 4);
  ASSERT_EQ(kept.size(), 4u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].value("connection", 0), kept[0].value("connection", 0)) << i;
    EXPECT_EQ(kept[i].value("connection_requests", 0), static_cast<int>(i) + 1);
  }
  std::this_thread::sleep_for(1500ms);  // the origin closes the idle connection
  ASSERT_TRUE(poll(&session));
  auto after = origin.waitForRequests([](const json::Value&) { return true; }, 5);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_NE(after[4].value("connection", 0), kept[0].value("connection", 0));
  EXPECT_EQ(after[4].value("status", 0), 304);
  EXPECT_EQ(after[4].value("ssl_reused", ""), "r") << "the new connection resumes the TLS session";

  PollSession independent(PollOptions::independent());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(poll(&independent));
  auto all = origin.waitForRequests([](const json::Value&) { return true; }, 9);
  ASSERT_EQ(all.size(), 9u);
  for (std::size_t i = 5; i < all.size(); ++i) {
    EXPECT_EQ(all[i].value("connection_requests", 0), 1) << i;
    EXPECT_EQ(all[i].value("status", 0), 200) << i;
    EXPECT_EQ(all[i].value("ssl_reused", ""), ".") << i;
  }
}

// The fault server stands in for the origin on its address.
class PollingFaults : public ::testing::Test {
 protected:
  test::TempDir tmp;
};

// A 304 to a request that asked nothing conditionally names nothing that was
// verified: it is a bad answer, never an unchanged manifest.
TEST_F(PollingFaults, A304WithNothingVerifiedIsABadAnswer) {
  test::FaultServer server(tmp.path("fault"), "127.0.0.2", 443,
                           json::Value::array({{{"path", kChannelPath}, {"status", 304}}}),
                           "velmorant.test");
  ASSERT_TRUE(server.ok());
  PollSession session;
  ManifestFetch how;
  how.session = &session;
  how.publisherKeys = std::vector<std::string>{};
  auto m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL, how);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().text(),
              HasSubstr(std::string(kChannelURL) + " status=304 Not Modified | "));
  EXPECT_THAT(m.error().text(), HasSubstr("https://127.0.0.2/updates/velmorant-node-channel.json "
                                          "status=304 Not Modified"));
}

// A server that answers 503 or 429 with Retry-After is not asked again, by
// its name or its address, before that time (or the cap) has passed; then it
// is asked as usual.
TEST_F(PollingFaults, RetryAfterIsHonouredForThatServerWithinTheCap) {
  struct Case {
    int status;
    std::string retryAfter;
    Duration cap;
    Duration wait;  // after which it is asked again
  };
  const Case cases[] = {{503, "2", 10min, 2s}, {429, "3600", 1s, 1s}};
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " Retry-After: " + c.retryAfter);
    test::FaultServer server(
        tmp.path(format("fault%d", run++)), "127.0.0.2", 443,
        json::Value::array({{{"path", kChannelPath},
                             {"times", 1},
                             {"status", c.status},
                             {"headers", {{"Retry-After", c.retryAfter}}}},
                            {{"path", kChannelPath}, {"body", manifestOf(7)}}}),
        "velmorant.test");
    ASSERT_TRUE(server.ok());
    PollOptions options;
    options.retryAfterCap = c.cap;
    PollSession session(options);
    ManifestFetch how;
    how.session = &session;
    how.publisherKeys = std::vector<std::string>{};  // the fault server serves unsigned

    auto first = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL, how);
    ASSERT_FALSE(first);
    EXPECT_THAT(first.error().text(),
                HasSubstr("https://127.0.0.2/updates/velmorant-node-channel.json: left alone "
                          "after Retry-After for another "));
    auto second = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL, how);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().text(),
                HasSubstr(std::string(kChannelURL) + ": left alone after Retry-After"));
    EXPECT_EQ(server.requests(kChannelPath).size(), 1u);

    std::this_thread::sleep_for(c.wait + 100ms);
    auto third = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL, how);
    ASSERT_TRUE(third) << third.error().str();
    EXPECT_EQ(third->Version, 7);
    EXPECT_EQ(server.requests(kChannelPath).size(), 2u);
  }
}

}  // namespace
}  // namespace velmorant::channel
