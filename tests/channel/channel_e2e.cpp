// A channel as the updaters read it, from the nginx origin on the loopback
// hosts: the manifest over the six candidates with the body cap and the
// publisher's signature, and the verified download with the payload
// updater's words.
#include "channel/channel.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "harness/loopback_servers.h"
#include "harness/publisher_keys.h"
#include "httpsupdate/updater.h"
#include "testutil/digest.h"
#include "testutil/tempdir.h"

namespace velmorant::channel {
namespace {

using test::sha256Hex;
using ::testing::HasSubstr;

constexpr const char* kChannelPath = "/updates/velmorant-node-channel.json";
constexpr const char* kChannelURL = "https://velmorant.test/updates/velmorant-node-channel.json";
constexpr const char* kPayloadPath = "/updates/payloads/v2/payload.zip";
constexpr const char* kPayloadURL = "https://velmorant.test/updates/payloads/v2/payload.zip";

// The six candidates of a URL under /updates/, in the order they are asked.
std::vector<std::string> candidates(std::string_view path) {
  std::vector<std::string> out;
  for (auto host : {"velmorant.test", "jakarta.velmorant.test", "moscow001.velmorant.test",
                    "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    out.push_back("https://" + std::string(host) + std::string(path));
  }
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using test::harnessKey;
using test::signatureFile;

class Channel : public ::testing::Test {
 protected:
  void publish(std::string_view path, std::string_view data) {
    const std::string file = joinPath(docroot(), path);
    ASSERT_FALSE(mkdirAll(dirName(file)));
    ASSERT_FALSE(writeFile(file, data));
  }
  // data with its signature by the loopback deployment's test key.
  void publishSigned(std::string_view path, std::string_view data) {
    publish(path, data);
    publish(std::string(path) + ".sig", signatureFile(testKey, data));
  }
  // data served by one host (and its address) alone.
  void publishForHost(std::string_view host, std::string_view path, std::string_view data) {
    const std::string file = tmp.path(velmorant::format("host-files/%s%s", host, path));
    ASSERT_FALSE(mkdirAll(dirName(file)));
    ASSERT_FALSE(writeFile(file, data));
    auto r = test::runProgram(
        "/usr/bin/python3",
        {test::harnessScript("origin.py"), "host-file", "--run-dir", tmp.path("run"), "--host",
         std::string(host), "--path", std::string(path), "--file", file});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  std::string docroot() const { return tmp.path("docroot"); }
  // GETs served for a path, as (host, status) in order.
  std::vector<std::pair<std::string, int>> served(std::string_view path, std::size_t atLeast) {
    std::vector<std::pair<std::string, int>> out;
    auto entries = origin.waitForRequests(
        [&](const json::Value& e) { return e.value("uri", "") == path; }, atLeast);
    for (auto& e : entries) out.emplace_back(e.value("server", ""), e.value("status", 0));
    return out;
  }

  test::TempDir tmp;
  bool ready = !mkdirAll(tmp.path("docroot"));
  test::LoopbackOrigin origin{tmp.path("docroot"), tmp.path("run")};
  const sign::PrivateKey testKey = harnessKey();
};

TEST_F(Channel, TheFirstCandidateThatServesTheManifestWins) {
  ASSERT_TRUE(origin.ok());
  publishSigned(
      kChannelPath,
      R"({"version_int": 4, "Payload_URL_String": "https://x/p.zip", "other": [1]} trailing)");
  origin.setFault(kChannelPath, "503", {"velmorant.test"});
  auto m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL);
  ASSERT_TRUE(m) << m.error().str();
  EXPECT_EQ(m->Version, 4);
  EXPECT_EQ(m->PayloadURL, "https://x/p.zip");
  EXPECT_EQ(served(kChannelPath, 2),
            (std::vector<std::pair<std::string, int>>{{"velmorant.test", 503},
                                                      {"jakarta.velmorant.test", 200}}));
}

TEST_F(Channel, EveryCandidatesFailureIsNotedInOrder) {
  ASSERT_TRUE(origin.ok());
  auto m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL);
  ASSERT_FALSE(m);
  std::vector<std::string> notes;
  for (const auto& url : candidates(kChannelPath)) notes.push_back(url + " status=404 Not Found");
  EXPECT_EQ(m.error().text(), "manifest fetch failed: " + joinStrings(notes, " | "));

  publishSigned(kChannelPath, R"({"version_int": "4"})");
  m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().text(),
              HasSubstr(std::string(kChannelURL) +
                        " decode: json: cannot unmarshal string into field version_int"));
}

// A mirror that serves a manifest signed by another key, changed after
// signing or without its signature is passed over; the next candidate's
// properly signed one is taken. With every candidate bad, each says why.
TEST_F(Channel, AManifestThePublisherDidNotSignIsPassedOver) {
  ASSERT_TRUE(origin.ok());
  const std::string good = R"({"version_int": 2, "payload_url_string": "https://x/v2.zip"})";
  const std::string evil = R"({"version_int": 9, "payload_url_string": "https://x/evil.zip"})";
  const std::string sigPath = std::string(kChannelPath) + ".sig";
  auto stranger = sign::PrivateKey::generate();
  ASSERT_TRUE(stranger);
  publishSigned(kChannelPath, good);
  publishForHost("velmorant.test", kChannelPath, evil);
  publishForHost("velmorant.test", sigPath, signatureFile(*stranger, evil));
  publishForHost("jakarta.velmorant.test", kChannelPath, good + " ");

  auto m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL);
  ASSERT_TRUE(m) << m.error().str();
  EXPECT_EQ(m->Version, 2);
  auto asked = origin.waitForRequests(
      [&](const json::Value& e) { return hasPrefix(e.value("uri", ""), kChannelPath); }, 6);
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto& e : asked) seen.emplace_back(e.value("server", ""), e.value("uri", ""));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"velmorant.test", kChannelPath},
                      {"velmorant.test", sigPath},
                      {"jakarta.velmorant.test", kChannelPath},
                      {"jakarta.velmorant.test", sigPath},
                      {"moscow001.velmorant.test", kChannelPath},
                      {"moscow001.velmorant.test", sigPath}}));

  // Moscow without a signature, and now every candidate is bad.
  origin.setFault(sigPath, "404", {"moscow001.velmorant.test"});
  m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL);
  ASSERT_FALSE(m);
  const auto urls = candidates(kChannelPath);
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    notes.push_back(urls[i] +
                    (i % 3 == 2
                         ? ": manifest signature missing: " + urls[i] + ".sig status=404 Not Found"
                         : ": manifest signature invalid: made by no publisher key"));
  }
  EXPECT_EQ(m.error().text(), "manifest fetch failed: " + joinStrings(notes, " | "));

  // The second listed key (rotation) is as good as the first.
  origin.setFault(sigPath, "", {"moscow001.velmorant.test"});
  publishForHost("velmorant.test", sigPath, signatureFile(harnessKey(test::kNextTestKey), evil));
  m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL);
  ASSERT_TRUE(m) << m.error().str();
  EXPECT_EQ(m->Version, 9);
}

TEST_F(Channel, ExpiredSignatureAndUnsignedChannels) {
  ASSERT_TRUE(origin.ok());
  const std::string expired =
      R"({"version_int": 2, "expires_utc_string": "2001-01-01T00:00:00Z", "payload_url_string": "https://x/p.zip"})";
  publishSigned(kChannelPath, expired);
  auto m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL);
  ASSERT_FALSE(m);
  std::vector<std::string> notes;
  for (const auto& url : candidates(kChannelPath)) {
    notes.push_back(url + ": manifest expired: 2001-01-01T00:00:00Z");
  }
  EXPECT_EQ(m.error().text(), "manifest fetch failed: " + joinStrings(notes, " | "));

  // A signature too long to be one is not read to its end.
  publish(std::string(kChannelPath) + ".sig", std::string(64 << 10, 'A'));
  m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL);
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().text(),
              HasSubstr(std::string(kChannelURL) + ": manifest signature malformed: too large | "));

  // With no publisher key, nothing but the manifest is asked for or checked.
  ASSERT_FALSE(removePath(joinPath(docroot(), std::string(kChannelPath) + ".sig")));
  ManifestFetch unsigned_;
  unsigned_.publisherKeys = std::vector<std::string>{};
  const auto before = origin.accessLog().size();
  m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL, unsigned_);
  ASSERT_TRUE(m) << m.error().str();
  EXPECT_EQ(m->Version, 2);
  auto log = origin.waitForRequests([](const json::Value&) { return true; }, before + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  log = origin.accessLog();
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back().value("uri", ""), kChannelPath);
}

TEST_F(Channel, AManifestThatNeverEndsIsRefused) {
  ASSERT_TRUE(origin.ok());
  const std::string file = joinPath(docroot(), kChannelPath);
  ASSERT_FALSE(mkdirAll(dirName(file)));
  ASSERT_FALSE(writeFile(file, R"({"version_int": 2, "payload_url_string": ")"));
  ASSERT_EQ(::truncate(file.c_str(), 64LL << 30), 0);
  auto start = std::chrono::steady_clock::now();
  auto m = fetchManifest<httpsupdate::HTTPSManifest>({}, kChannelURL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(m);
  std::vector<std::string> notes;
  for (const auto& url : candidates(kChannelPath)) notes.push_back(url + ": manifest too large");
  EXPECT_EQ(m.error().text(), "manifest fetch failed: " + joinStrings(notes, " | "));
}

TEST_F(Channel, ThePayloadArrivesVerifiedOrNotAtAll) {
  ASSERT_TRUE(origin.ok());
  const std::string payload(300 * 1024, 'p');
  const std::string digest = sha256Hex(payload);
  const std::string target = tmp.path("downloads/v2/webserver_payload.zip");
  const auto size = static_cast<std::int64_t>(payload.size());

  // A short body on the origin only: its failure is noted, Jakarta's copy wins.
  publish(kPayloadPath, payload);
  ASSERT_FALSE(mkdirAll(tmp.path("short")));
  ASSERT_FALSE(writeFile(tmp.path("short/payload.zip"), payload.substr(0, payload.size() - 1)));
  auto r = test::runProgram(
      "/usr/bin/python3",
      {test::harnessScript("origin.py"), "host-file", "--run-dir", tmp.path("run"), "--host",
       "velmorant.test", "--path", kPayloadPath, "--file", tmp.path("short/payload.zip")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_FALSE(
      httpsupdate::downloadAndVerify({}, kPayloadURL, "  " + upper(digest) + " ", size, target));
  EXPECT_EQ(readFile(target).valueOr(""), payload);
  EXPECT_EQ(served(kPayloadPath, 2),
            (std::vector<std::pair<std::string, int>>{{"velmorant.test", 200},
                                                      {"jakarta.velmorant.test", 200}}));
  EXPECT_EQ(*listDirectory(tmp.path("downloads/v2")),
            std::vector<std::string>{"webserver_payload.zip"});

  // Present and matching: no request at all.
  const auto before = origin.accessLog().size();
  ASSERT_FALSE(httpsupdate::downloadAndVerify({}, kPayloadURL, digest, size, target));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(origin.accessLog().size(), before);

  // Every candidate wrong: the archive in place stays, no temporary file.
  Error e = httpsupdate::downloadAndVerify({}, kPayloadURL, sha256Hex("other"), size, target);
  std::vector<std::string> notes;
  for (const auto& url : candidates(kPayloadPath)) {
    notes.push_back(url +
                    (hasPrefix(url, "https://velmorant.test") || hasPrefix(url, "https://127.0.0.2")
                         ? ": payload size mismatch: got=307199 expected=307200"
                         : ": payload sha256 mismatch"));
  }
  EXPECT_EQ(e.text(), "download payload failed: " + joinStrings(notes, " | "));
  EXPECT_EQ(readFile(target).valueOr(""), payload);
  EXPECT_EQ(*listDirectory(tmp.path("downloads/v2")),
            std::vector<std::string>{"webserver_payload.zip"});

  EXPECT_EQ(httpsupdate::downloadAndVerifyOnce(
                {}, "https://jakarta.velmorant.test/updates/none.zip", "", 0, target)
                .text(),
            "status=404 Not Found");
}

TEST_F(Channel, AStallingHostIsLeftForTheNextCandidate) {
  ASSERT_TRUE(origin.ok());
  const std::string payload(200 * 1024, 's');
  // Padded past what the stalling host sends at once.
  publish(kChannelPath,
          R"({"version_int": 5, "payload_url_string": "x"})" + std::string(4096, ' '));
  publish(kPayloadPath, payload);
  origin.setFault(kChannelPath, "stall", {"velmorant.test"});
  origin.setFault(kPayloadPath, "stall", {"velmorant.test"});
  const std::string stalled = ": transfer stalled: less than 1024 bytes in 1s";

  ManifestFetch fetch;
  fetch.stall.window = std::chrono::seconds(1);
  fetch.publisherKeys = std::vector<std::string>{};  // this origin publishes unsigned
  auto start = std::chrono::steady_clock::now();
  int decoded = 0;
  Error e = fetchManifestBody(
      {}, kChannelURL,
      [&](std::string_view) {
        ++decoded;
        return Error();
      },
      fetch);
  EXPECT_FALSE(e) << e.str();
  EXPECT_EQ(decoded, 1);
  // nginx logs the stalled answer once it notices the client left: any order.
  auto hosts = served(kChannelPath, 2);
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::pair<std::string, int>>{{"jakarta.velmorant.test", 200},
                                                             {"velmorant.test", 200}}));

  VerifiedDownload how;
  how.stall.window = std::chrono::seconds(1);
  const std::string target = tmp.path("d/p.zip");
  EXPECT_THAT(downloadAndVerifyOnce({}, kPayloadURL, sha256Hex(payload), 0, target, how).text(),
              HasSubstr(stalled));
  ASSERT_FALSE(downloadAndVerify({}, kPayloadURL, sha256Hex(payload), 0, target, how));
  EXPECT_EQ(readFile(target).valueOr(""), payload);
  // Two stalls of about a second each, not the minutes of the time limits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(Channel, CancellationEndsADownloadAtOnce) {
  ASSERT_TRUE(origin.ok());
  publish(kPayloadPath, std::string(2 << 20, 'x'));
  origin.setFault(kPayloadPath, "slow");
  Context ctx = Context::background().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error e = httpsupdate::downloadAndVerify(ctx, kPayloadURL, "", 0, tmp.path("d/p.zip"));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(hasPrefix(e.text(), "download payload failed: " + std::string(kPayloadURL) + ": "))
      << e.str();
  EXPECT_THAT(e.text(), HasSubstr("context canceled"));
  EXPECT_EQ(*listDirectory(tmp.path("d")), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmorant::channel
