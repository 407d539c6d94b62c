#include "download/ranking.h"

#include <gtest/gtest.h>

#include <map>

#include "core/files.h"
#include "core/json.h"
#include "testutil/tempdir.h"

namespace velmorant::download {
namespace {

using namespace std::chrono;
using List = std::vector<std::string>;

system_clock::time_point at(year_month_day day, seconds since_midnight = 0s) {
  return sys_days{day} + since_midnight;
}

// A ranking environment with fixed host name and clock, whose probe answers
// from a table (unlisted candidates are dead) and counts its calls.
struct FakeEnv {
  std::string host = "host-a";
  system_clock::time_point now = at(2025y / 3 / 7, 23h + 59min + 59s);
  std::map<std::string, ProbeResult> answers;
  List probed;

  RankingEnv env() {
    RankingEnv e;
    e.hostName = [this] { return host; };
    e.now = [this] { return now; };
    e.probe = [this](const std::string& c) {
      probed.push_back(c);
      auto it = answers.find(c);
      return it == answers.end() ? ProbeResult{false, 2s} : it->second;
    };
    return e;
  }
};

const List kCandidates = {"https://velmorant.test/u/a", "https://jakarta.velmorant.test/u/a",
                          "https://127.0.0.3/u/a", "https://moscow001.velmorant.test/u/a",
                          "https://127.0.0.4/u/a"};

List pick(std::initializer_list<int> order) {
  List out;
  for (int i : order) out.push_back(kCandidates[i]);
  return out;
}

TEST(Ranking, FewerThanTwoCandidatesAreNotProbed) {
  FakeEnv f;
  EXPECT_EQ(orderDownloadCandidates({}, "dep", f.env()), List{});
  EXPECT_EQ(orderDownloadCandidates({"yandex-disk-public:k"}, "dep", f.env()),
            List{"yandex-disk-public:k"});
  EXPECT_TRUE(f.probed.empty());
}

TEST(Ranking, DeadCandidatesFollowTheDailyScore) {
  // Expected orders computed independently (Python's zlib.crc32 over
  // "host|YYYY-MM-DD|dep|candidate").
  FakeEnv f;
  EXPECT_EQ(orderDownloadCandidates(kCandidates, "dep", f.env()), pick({3, 0, 1, 4, 2}));
  EXPECT_EQ(f.probed, kCandidates);  // each probed once, in list order
  // Same machine, same UTC day, same dependency: same order.
  f.now = at(2025y / 3 / 7);
  EXPECT_EQ(orderDownloadCandidates(kCandidates, "dep", f.env()), pick({3, 0, 1, 4, 2}));
  // The next UTC day, or another machine, orders differently.
  f.now = at(2025y / 3 / 8);
  EXPECT_EQ(orderDownloadCandidates(kCandidates, "dep", f.env()), pick({4, 0, 1, 3, 2}));
  f.now = at(2025y / 3 / 7, 12h);
  f.host = "host-b";
  EXPECT_EQ(orderDownloadCandidates(kCandidates, "dep", f.env()), pick({4, 3, 2, 1, 0}));
}

TEST(Ranking, ScoreIsCRC32OfTheKey) {
  EXPECT_EQ(candidateScore("host-a", at(2025y / 3 / 7, 1h), "dep", "x"), 0x18620bc3u);
}

TEST(Ranking, LiveFirstAndFasterFirstWhateverTheScore) {
  FakeEnv f;
  // By score alone the order is 3 0 1 4 2. Now 2 and 4 answer, and 2 (the
  // larger score) faster.
  f.answers[kCandidates[2]] = {true, 100ms};
  f.answers[kCandidates[4]] = {true, 300ms};
  // A dead probe's short time plays no part.
  f.answers[kCandidates[1]] = {false, 1ms};
  EXPECT_EQ(orderDownloadCandidates(kCandidates, "dep", f.env()), pick({2, 4, 3, 0, 1}));
  // Equal durations fall back to the score.
  f.answers[kCandidates[4]] = {true, 100ms};
  EXPECT_EQ(orderDownloadCandidates(kCandidates, "dep", f.env()), pick({4, 2, 3, 0, 1}));
}

TEST(Ranking, PublicDiskLinksGoLastEvenWhenTheyAloneAnswer) {
  FakeEnv f;
  List in = {"yandex-disk-public:k1", kCandidates[0], "yandex://k2", kCandidates[1]};
  f.answers["yandex-disk-public:k1"] = {true, 1ms};
  List out = orderDownloadCandidates(in, "dep", f.env());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(List(out.begin(), out.begin() + 2), (List{kCandidates[0], kCandidates[1]}));
  EXPECT_EQ(out[2], "yandex-disk-public:k1");  // live beats dead among links too
  EXPECT_EQ(out[3], "yandex://k2");
}

TEST(Probe, UnmappedAddressesAndLinksCostNoRequest) {
  // Nothing listens on these; a request would show as a transport failure
  // with a measured duration, the rule says none is made at all.
  for (std::string c :
       {"https://127.0.0.9/x", "https://[::1]/x", "yandex-disk-public:k", "https://h/%zz"}) {
    ProbeResult r = probeDownloadCandidate(c, 200ms);
    EXPECT_FALSE(r.live) << c;
    EXPECT_EQ(r.duration, Duration::zero()) << c;
  }
}

// ---- statistics file ------------------------------------------------------

downloadMirrorStatsFile readStats(const std::string& path) {
  downloadMirrorStatsFile doc;
  auto text = readFile(path);
  EXPECT_TRUE(text.ok()) << text.error().text();
  if (text) {
    EXPECT_FALSE(json::decode(*text, doc)) << *text;
  }
  return doc;
}

TEST(MirrorStats, WritesEntriesInRecordOrderWithoutTrailingNewline) {
  test::TempDir dir;
  std::string path = dir.path("runtime/nested/download_mirrors.json");
  auto when = at(2025y / 3 / 7, 14h + 5min + 9s);
  recordDownloadMirrorStat(path, "dep", "https://a/x", true, 1999ms + 999us, 537081, "", when);
  recordDownloadMirrorStat(path, "dep", "yandex-disk-public:k", false, 3ms, 0,
                           "GET x: 404 Not Found", when);
  EXPECT_EQ(*readFile(path), R"({
  "entries_list": [
    {
      "dependency_key_string": "dep",
      "url_string": "https://a/x",
      "ok_bool": true,
      "duration_ms_int": 1999,
      "bytes_int": 537081,
      "at_utc_string": "2025-03-07T14:05:09Z"
    },
    {
      "dependency_key_string": "dep",
      "url_string": "yandex-disk-public:k",
      "ok_bool": false,
      "duration_ms_int": 3,
      "bytes_int": 0,
      "error_string": "GET x: 404 Not Found",
      "at_utc_string": "2025-03-07T14:05:09Z"
    }
  ]
})");
}

TEST(MirrorStats, KeepsTheLast200) {
  test::TempDir dir;
  std::string path = dir.path("stats.json");
  downloadMirrorStatsFile doc;
  for (int i = 0; i < 200; ++i) doc.Entries.push_back({"dep", "u" + std::to_string(i), true, 0, 0, {}, {}});
  ASSERT_FALSE(writeFile(path, json::encode(doc)));
  recordDownloadMirrorStat(path, "dep", "new", false, 1ms, 0, "boom");
  auto after = readStats(path);
  ASSERT_EQ(after.Entries.size(), 200u);
  EXPECT_EQ(after.Entries.front().URL, "u1");
  EXPECT_EQ(after.Entries.back().URL, "new");
}

TEST(MirrorStats, DamagedFilesStartOverAndPartialOnesKeepWhatDecoded) {
  test::TempDir dir;
  struct Case {
    std::string before;
    List urls;  // after one append of "new"
  };
  for (const auto& c : std::vector<Case>{
           {"{not json", {"new"}},
           {"", {"new"}},
           {"null", {"new"}},
           {R"({"entries_list": [{"url_string": "old", "ok_bool": "yes"}]})", {"old", "new"}},
           {R"({"ENTRIES_LIST": [{"URL_STRING": "old"}], "other": 1})", {"old", "new"}}}) {
    std::string path = dir.path("stats.json");
    ASSERT_FALSE(writeFile(path, c.before));
    recordDownloadMirrorStat(path, "dep", "new", true, 1ms, 1, "");
    auto after = readStats(path);
    List urls;
    for (auto& e : after.Entries) urls.push_back(e.URL);
    EXPECT_EQ(urls, c.urls) << c.before;
  }
}

TEST(MirrorStats, BlankPathOrUnwritableFileIsSilentlySkipped) {
  test::TempDir dir;
  recordDownloadMirrorStat(" \t", "dep", "u", true, 1ms, 1, "");
  EXPECT_FALSE(pathExists(" \t"));
  // A directory where the file should be: no write, no failure.
  ASSERT_FALSE(mkdirAll(dir.path("stats.json")));
  recordDownloadMirrorStat(dir.path("stats.json"), "dep", "u", true, 1ms, 1, "");
  EXPECT_TRUE(isDirectory(dir.path("stats.json")));
}

}  // namespace
}  // namespace velmorant::download
