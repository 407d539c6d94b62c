// The dependency cache and the tool installation against the nginx origin on
// the loopback hosts, with this build's own bootstrap list.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "download/ranking.h"
#include "harness/loopback_servers.h"
#include "install/dependencies.h"
#include "install/required_tools.h"
#include "install/zip_fixture.h"
#include "layout/paths.h"
#include "testutil/checkout.h"
#include "testutil/digest.h"
#include "testutil/env.h"
#include "testutil/tempdir.h"

namespace velmorant::install {
namespace {

using test::sha256Hex;

using json::Value;
using Calls = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Each test publishes its files under docroot_ first, then starts its own origin over that folder,
// and installs into root_, so the cache and the statistics begin empty every time.
class Dependencies : public ::testing::Test {
 protected:
  // Puts data where the distribution hosts serve it:
  // /updates/dependencies/<sha256>/<name>.
  std::string publish(const std::string& name, const std::string& data) {
    // The folder name is computed from the bytes themselves, so a URL built from the returned
    // digest always leads to content that matches it.
    std::string sha = sha256Hex(data);
    std::string dir = joinPath(docroot_, "updates", "dependencies", sha);
    // An Error converts to true on failure, so EXPECT_FALSE means the call succeeded. ASSERT_*
    // cannot stand here because it returns without a value and this method returns a string.
    EXPECT_FALSE(mkdirAll(dir));
    EXPECT_FALSE(writeFile(joinPath(dir, name), data));
    return sha;
  }

  // Tells the real downloads from the mirror probes in the origin's log, since the probes use
  // HEAD.
  static bool isGet(const Value& e) { return e["method"] == "GET"; }

  // Must stay the first member: the two paths below are built from it during construction. The
  // space in "install root" also makes the paths under it contain one.
  test::TempDir dir_;
  std::string docroot_ = dir_.path("docroot");
  std::string root_ = dir_.path("install root");
};

TEST_F(Dependencies, ThePayloadComesThroughTheRankedMirrors) {
  // The payload this build packed and embedded the digest of.
  auto payload =
      readFile(joinPath(test::buildDir(), "deploy", "loopback", "velmorant-webserver-payload.zip"));
  ASSERT_TRUE(payload.ok()) << payload.error().text();
  auto entry = loadBootstrapDependency("velmorant_webserver_payload");
  ASSERT_TRUE(entry.ok()) << entry.error().text();
  // The entry's URLs contain the embedded digest. If the packed file had another digest, it would
  // be published in a folder that none of those URLs name, and the download would fail for a less
  // obvious reason.
  ASSERT_EQ(publish("velmorant-webserver-payload.zip", *payload), entry->SHA256);
  test::LoopbackOrigin origin(docroot_, dir_.path("origin"));
  ASSERT_TRUE(origin.ok());

  // Progress pairs of bytes done and total, in the order reported. The last one must be the full
  // size on both sides.
  Calls calls;
  auto path = downloadBootstrapDependency(
      Context(), root_, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); }, *entry);
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(*path, joinPath(layout::dependencyCacheRoot(root_), entry->SHA256,
                            "velmorant-webserver-payload.zip"));
  EXPECT_EQ(*readFile(*path), *payload);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::pair<std::int64_t, std::int64_t>{entry->Size, entry->Size}));

  // Six candidates probed (three names, three addresses: each host seen under
  // its own name), one fetched.
  auto probes = origin.waitForRequests([](const Value& e) { return e["method"] == "HEAD"; }, 6);
  ASSERT_EQ(probes.size(), 6u);
  std::multiset<std::string> hosts;
  for (auto& p : probes) {
    EXPECT_EQ(p["ua"], "Velmorant installer mirror probe");
    EXPECT_EQ(p["status"], 200);
    // Holds for the requests sent to bare addresses too: they carry a host name both in the TLS
    // handshake and in the Host header.
    EXPECT_EQ(p["host"], p["sni"]);
    hosts.insert(p["host"].get<std::string>());
  }
  // A multiset, because each name is expected twice: once from the candidate with the name and
  // once from the candidate with its address.
  EXPECT_EQ(hosts,
            (std::multiset<std::string>{"velmorant.test", "velmorant.test",
                                        "jakarta.velmorant.test", "jakarta.velmorant.test",
                                        "moscow001.velmorant.test", "moscow001.velmorant.test"}));
  auto gets = origin.waitForRequests(isGet, 1);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["ua"], "Velmorant installer");

  download::downloadMirrorStatsFile stats;
  ASSERT_FALSE(json::decode(*readFile(layout::downloadMirrorsPath(root_)), stats));
  // Six candidates were probed but one entry is recorded, so the statistics count download
  // attempts and not probes.
  ASSERT_EQ(stats.Entries.size(), 1u);
  EXPECT_TRUE(stats.Entries[0].OK);
  EXPECT_EQ(stats.Entries[0].Bytes, entry->Size);
  EXPECT_EQ(stats.Entries[0].DependencyKey, "velmorant_webserver_payload");
}

TEST_F(Dependencies, TheCacheIsReusedUntilItsFileIsAltered) {
  // 300 * 1024 = 307200 bytes, large enough that the download reports progress more than once.
  // That is how a real fetch is told from a cache hit below.
  const std::string data(300 * 1024, 'p');
  const std::string sha = publish("p.zip", data);
  test::LoopbackOrigin origin(docroot_, dir_.path("origin"));
  ASSERT_TRUE(origin.ok());
  bootstrapDependency entry;
  entry.CacheKey = "payload";
  // The directory part belongs to the entry's name alone; the URL below has the plain p.zip, which
  // is where publish() put the file.
  entry.Filename = "dir/p.zip";
  entry.SHA256 = sha;
  entry.Size = static_cast<std::int64_t>(data.size());
  entry.URL = "https://jakarta.velmorant.test/updates/dependencies/" + sha + "/p.zip";
  const std::int64_t size = entry.Size;

  // Every run gets its own list of calls, so the progress of one run cannot be mistaken for that
  // of another.
  auto fetch = [&](Calls& calls) {
    return downloadBootstrapDependency(
        Context(), root_, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); }, entry);
  };
  Calls first;
  auto path = fetch(first);
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(baseName(*path), "p.zip");
  EXPECT_GE(first.size(), 2u);  // streamed in chunks
  ASSERT_EQ(origin.waitForRequests(isGet, 1).size(), 1u);

  Calls second;
  ASSERT_TRUE(fetch(second).ok());
  // A hit reports exactly one pair, {307200, 307200}, with no partial steps before it.
  EXPECT_EQ(second, (Calls{{size, size}}));

  // Changes the bytes but not the path, so only a check of the file's digest can notice it.
  ASSERT_FALSE(writeFile(*path, "altered"));
  Calls third;
  auto again = fetch(third);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The path depends on the digest and the file name, so the fresh download replaces the altered
  // file in place.
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(*readFile(*path), data);
  EXPECT_GE(third.size(), 2u);
  // The first and the third call probed both candidates (the Jakarta name and
  // its address) and fetched once; the second made no request.
  auto isHead = [](const Value& e) { return e["method"] == "HEAD"; };
  EXPECT_EQ(origin.waitForRequests(isGet, 2).size(), 2u);
  EXPECT_EQ(origin.waitForRequests(isHead, 4).size(), 4u);
  // 2 GET + 4 HEAD = 6, so the total leaves no room for a request from the second call. The two
  // waits come first so that those lines are in the log before it is counted.
  EXPECT_EQ(origin.accessLog().size(), 6u);
}

TEST_F(Dependencies, ToolsOfAnEntrySetAreDownloadedThroughTheCacheAndExtracted) {
  std::string ffmpegZip = dir_.path("ffmpeg.zip");
  std::string exiftoolZip = dir_.path("exiftool.zip");
  ASSERT_TRUE(test::writeZip(ffmpegZip, {test::zipFile("ffmpeg-mini/bin/ffmpeg.exe", "ffmpeg")}));
  ASSERT_TRUE(test::writeZip(exiftoolZip, {test::zipFile("e/exiftool(-k).exe", "exiftool"),
                                           test::zipFile("e/exiftool_files/perl.dll", "dll")}));
  std::string ffmpegSha = publish("ffmpeg-mini.zip", *readFile(ffmpegZip));
  std::string exiftoolSha = publish("exiftool-13.57_64.zip", *readFile(exiftoolZip));
  test::LoopbackOrigin origin(docroot_, dir_.path("origin"));
  ASSERT_TRUE(origin.ok());

  // The windows_amd64 shape, installed under the names this platform's
  // check looks for.
  auto tool = [](const std::string& file, const std::string& sha) {
    // "url" points straight into the base folder, where publish() puts nothing; only the "urls"
    // entry with the digest leads to a file. Size 1 is not the archive's length, so the
    // installation must not depend on it.
    std::string base = "https://velmorant.test/updates/dependencies/";
    return Value{
        {"url", base + file}, {"urls", {base + sha + "/" + file}}, {"sha256", sha}, {"size", 1}};
  };
  Value ffmpeg = tool("ffmpeg-mini.zip", ffmpegSha);
  ffmpeg["archive_executable_suffix"] = "ffmpeg.exe";
  ffmpeg["installed_name"] = "ffmpeg";
  Value exiftool = tool("exiftool-13.57_64.zip", exiftoolSha);
  exiftool["filename"] = "exiftool-13.57_64.zip";
  exiftool["cache_key"] = "exiftool_windows_amd64";
  exiftool["archive_executable_suffix"] = "/exiftool(-k).exe";
  exiftool["archive_support_dir_suffix"] = "/exiftool_files/";
  exiftool["installed_name"] = "exiftool";
  std::string doc = Value{{"windows_amd64", {{"ffmpeg", ffmpeg}, {"exiftool", exiftool}}}}.dump();

  RequiredToolsOptions options;
  options.tools = {doc, "windows_amd64"};
  const std::string toolsDir = layout::toolsBinDir(root_);
  // With nothing but the tools folder on PATH, a copy of ffmpeg or exiftool already on the machine
  // cannot pass for an installed one.
  test::ScopedEnv path("PATH", toolsDir);
  StringWriter log;
  Error err = installRequiredTools(root_, nullptr, nullptr, &log, options);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(*readFile(joinPath(toolsDir, "ffmpeg")), "ffmpeg");
  EXPECT_EQ(*readFile(joinPath(toolsDir, "exiftool_files", "perl.dll")), "dll");
  // The file name falls back to the URL's last element; cache keys to the tool name.
  EXPECT_TRUE(
      pathExists(joinPath(layout::dependencyCacheRoot(root_), ffmpegSha, "ffmpeg-mini.zip")));
  download::downloadMirrorStatsFile stats;
  ASSERT_FALSE(json::decode(*readFile(layout::downloadMirrorsPath(root_)), stats));
  std::vector<std::string> keys;
  for (auto& e : stats.Entries) {
    // Failed attempts are left out, since the plain "url" has no file behind it. The remaining
    // keys show that ffmpeg was fetched before exiftool.
    if (e.OK) keys.push_back(e.DependencyKey);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ffmpeg", "exiftool_windows_amd64"}));
}

}  // namespace
}  // namespace velmorant::install
