/*
 * Checks how dependency entries are chosen, validated and turned into cache paths, without a
 * server. Most cases pass a small JSON document and the names of the sets to try, in order, in
 * place of the built-in list. An entry then goes through validation, its list of download
 * candidates, and a cache path made of its digest and file name. The cache cases place a file at
 * that path by hand and use an address with no host mapping, so that a download attempt shows up
 * as an error and a statistics entry instead of network traffic.
 */
#include "install/dependencies.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "layout/paths.h"
#include "testutil/digest.h"
#include "testutil/tempdir.h"

namespace velmorant::install {
namespace {

using test::sha256Hex;

using List = std::vector<std::string>;
using namespace std::chrono_literals;

// Has the length and characters of a SHA-256 digest but is not computed from any data. It serves
// where only the form of the digest matters.
const std::string kSha = std::string(64, 'a');

TEST(BootstrapList, ThisBuildTakesThePayloadFromTheMacOSSet) {
  // The loopback list has no linux_amd64 set, so a Linux build falls back to
  // darwin_amd64, as the platform layer orders them.
  auto entries = loadBootstrapDependencies();
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  ASSERT_EQ(entries->size(), 1u);
  auto entry = loadBootstrapDependency("velmorant_webserver_payload");
  ASSERT_TRUE(entry.ok()) << entry.error().text();
  EXPECT_EQ(entry->Key, "velmorant_webserver_payload");
  EXPECT_EQ(entry->CacheKey, "velmorant_webserver_payload");
  EXPECT_EQ(entry->Filename, "velmorant-webserver-payload.zip");
  // The digest and the size change with the packed payload, so only their form is checked, and the
  // expected path is built from the entry itself.
  EXPECT_EQ(entry->SHA256.size(), 64u);
  EXPECT_GT(entry->Size, 0);
  const std::string path =
      "/updates/dependencies/" + entry->SHA256 + "/velmorant-webserver-payload.zip";
  // The order matters: all three names come before the three addresses.
  EXPECT_EQ(entry->downloadURLs(),
            (List{"https://velmorant.test" + path, "https://jakarta.velmorant.test" + path,
                  "https://moscow001.velmorant.test" + path, "https://127.0.0.2" + path,
                  "https://127.0.0.3" + path, "https://127.0.0.4" + path}));
}

// A complete entry in which only the file name varies, so the name found after loading tells which
// set it came from.
std::string entryJSON(std::string_view file) {
  return R"({"filename_string": ")" + std::string(file) + R"(", "sha256_string": ")" + kSha +
         R"(", "size_int": 10, "url_string": "https://velmorant.test/updates/x"})";
}

TEST(BootstrapList, TheFirstNonEmptySetToTryIsUsed) {
  struct Case {
    std::string doc;
    List sets;
    std::string want;  // the chosen set's only file name, or the error
  };
  // The message names the platform of the running build, linux/amd64, and not the sets that were
  // tried: the cases expecting it list only darwin sets.
  const std::string none = "bootstrap_dependencies.json: no dependency set for linux/amd64";
  for (const auto& c : std::vector<Case>{
           {R"({"darwin_amd64": {}, "darwin_arm64": {"p": )" + entryJSON("arm.zip") + "}}",
            {"darwin_amd64", "darwin_arm64"},
            "arm.zip"},
           {R"({"darwin_amd64": {"p": )" + entryJSON("amd.zip") + R"(}, "darwin_arm64": {"p": )" +
                entryJSON("arm.zip") + "}}",
            {"darwin_amd64", "darwin_arm64"},
            "amd.zip"},
           {R"({"linux_amd64": {"p": )" + entryJSON("linux.zip") + R"(}, "darwin_amd64": {"p": )" +
                entryJSON("amd.zip") + "}}",
            {"linux_amd64", "darwin_amd64"},
            "linux.zip"},
           {R"({"windows_amd64": {"p": )" + entryJSON("win.zip") + "}}",
            {"windows_amd64"},
            "win.zip"},
           {R"({"windows_amd64": {"p": )" + entryJSON("win.zip") + "}}",
            {"darwin_amd64", "darwin_arm64"},
            none},
           {R"({"darwin_amd64": {}})", {"darwin_amd64", "darwin_arm64"}, none},
           {R"({"darwin_amd64": {"p": {"size_int": "ten"}}})", {"darwin_amd64"}, "decode error"}}) {
    auto entries = loadBootstrapDependencies({c.doc, c.sets});
    // "decode error" is a marker and not a message to compare; here it is enough that a size of
    // "ten" makes loading fail.
    if (c.want == "decode error") {
      EXPECT_FALSE(entries.ok());
    } else if (c.want == none) {
      ASSERT_FALSE(entries.ok()) << c.doc;
      EXPECT_EQ(entries.error().text(), none);
    } else {
      ASSERT_TRUE(entries.ok()) << entries.error().text();
      // Sets are not merged. In the second case both darwin sets hold an entry, yet only amd.zip
      // is returned. The check also guards begin() below against an empty map.
      ASSERT_EQ(entries->size(), 1u);
      EXPECT_EQ(entries->begin()->second.Filename, c.want) << c.doc;
    }
  }
}

TEST(BootstrapList, BlankKeysTakeTheEntryName) {
  // In the raw string \t is a JSON escape, so the key becomes a real tab after decoding. Neither
  // entry has a digest, size or URL: loading the whole list does not validate its entries.
  std::string doc = R"({"darwin_amd64": {
      "blank": {"key_string": "  ", "cache_key_string": "\t"},
      "given": {"key_string": "k", "cache_key_string": "ck"}}})";
  auto entries = loadBootstrapDependencies({doc, {"darwin_amd64"}});
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  EXPECT_EQ(entries->at("blank").Key, "blank");
  EXPECT_EQ(entries->at("blank").CacheKey, "blank");
  EXPECT_EQ(entries->at("given").Key, "k");
  EXPECT_EQ(entries->at("given").CacheKey, "ck");
}

TEST(BootstrapList, OneEntryIsLookedUpAndValidated) {
  std::string doc =
      R"({"darwin_amd64": {"good": )" + entryJSON("g.zip") +
      R"(, "empty": {"filename_string": "e.zip", "sha256_string": "x", "size_int": 0}}})";
  BootstrapListSource source{doc, {"darwin_amd64"}};
  EXPECT_TRUE(loadBootstrapDependency("good", source).ok());
  auto missing = loadBootstrapDependency("nope", source);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "bootstrap dependency nope is missing");
  // Unlike loading the list, looking up one entry validates it, and the error gets the entry's
  // name in front. The size of 0 is what is reported, not the digest "x".
  auto invalid = loadBootstrapDependency("empty", source);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text(), "empty: size must be positive");
}

TEST(BootstrapEntry, ValidationStopsAtTheFirstFaultInOrder) {
  // The starting point must be valid itself; otherwise a case below could fail for a fault it did
  // not introduce.
  bootstrapDependency good;
  good.Filename = "p.zip";
  good.SHA256 = kSha;
  good.Size = 1;
  good.URL = "https://velmorant.test/updates/p.zip";
  EXPECT_FALSE(validateBootstrapDependency(good));

  struct Case {
    std::function<void(bootstrapDependency&)> spoil;
    std::string error;
  };
  // Each case breaks one field and every field checked after it, so the message proves the order:
  // file name, digest, size, then sources. The last case fills all three source fields with
  // blanks, which count as absent.
  for (const auto& c : std::vector<Case>{{[](auto& e) {
                                            e.Filename = " ";
                                            e.SHA256 = "";
                                            e.Size = 0;
                                            e.URL = "";
                                          },
                                          "filename is required"},
                                         {[](auto& e) {
                                            e.SHA256 = "\t";
                                            e.Size = -1;
                                            e.URL = "";
                                          },
                                          "sha256 is required"},
                                         {[](auto& e) {
                                            e.Size = 0;
                                            e.URL = "";
                                          },
                                          "size must be positive"},
                                         {[](auto& e) {
                                            e.URL = " ";
                                            e.URLs = {"", "  "};
                                            e.YandexPublicKeys = {" "};
                                          },
                                          "at least one download URL is required"}}) {
    // A fresh copy per case keeps the faults of one from reaching the next.
    bootstrapDependency e = good;
    c.spoil(e);
    EXPECT_EQ(validateBootstrapDependency(e).text(), c.error);
  }
  // A public-disk key alone is a source.
  bootstrapDependency keyOnly = good;
  keyOnly.URL.clear();
  keyOnly.YandexPublicKeys = {"k"};
  EXPECT_FALSE(validateBootstrapDependency(keyOnly));
}

TEST(BootstrapEntry, CandidatesAreURLsThenPublicDiskLinks) {
  bootstrapDependency e;
  // Blanks around the URL are cut before duplicates are dropped, so this one and the third element
  // of URLs give a single candidate. In the public-disk keys the outer blanks go too, then " a b&c
  // " is form-encoded as a+b%26c.
  e.URL = " https://velmorant.test/a ";
  e.URLs = {"https://jakarta.velmorant.test/a", "", "https://velmorant.test/a"};
  e.YandexPublicKeys = {" a b&c ", "  ", "k2"};
  EXPECT_EQ(e.downloadURLs(), (List{"https://velmorant.test/a", "https://jakarta.velmorant.test/a",
                                    "yandex-disk-public:a+b%26c", "yandex-disk-public:k2"}));
}

TEST(CachePath, DigestDirectoryAndLastNameElement) {
  struct Case {
    std::string filename;
    std::string sha;
    std::string want;  // path under the cache root, or the error
  };
  const std::string root = "/inst";
  // 60 + 4 = 64 characters. The letters differ in case between hex and upper, which shows that the
  // digest is lowercased in the path.
  const std::string hex = std::string(60, 'a') + "bcde";
  const std::string upper = std::string(60, 'A') + "BCDE";
  // Only the last element of the name is used, so "../../escape.zip" stays inside the digest
  // folder, while "a/.." is refused because its last element is "..". With both values empty the
  // name is reported first. The last two digests are 64 characters long (62 + 2 and 9 + 55), so a
  // length check alone would let their slashes and dots into the path.
  for (const auto& c : std::vector<Case>{
           {"payload.zip", upper, hex + "/payload.zip"},
           {" a/b/payload.zip ", "  " + hex + "  ", hex + "/payload.zip"},
           {"dir/", hex, hex + "/dir"},
           {"../../escape.zip", hex, hex + "/escape.zip"},
           {"", hex, "invalid dependency filename"},
           {"   ", hex, "invalid dependency filename"},
           {"/", hex, "invalid dependency filename"},
           {".", hex, "invalid dependency filename"},
           {"a/..", hex, "invalid dependency filename"},
           {"p.zip", " ", "dependency sha256 is required"},
           {"", "", "invalid dependency filename"},
           {"p.zip", "abc", "invalid dependency sha256"},
           {"p.zip", hex + "0", "invalid dependency sha256"},
           {"p.zip", std::string(62, 'a') + "/x", "invalid dependency sha256"},
           {"p.zip", "../../../" + std::string(55, 'a'), "invalid dependency sha256"}}) {
    auto p = dependencyCachePath(root, "any key", c.filename, c.sha);
    // Tells the two kinds of expectation apart: every expected path has a slash, while every error
    // has a space and no slash.
    if (c.want.find('/') == std::string::npos && c.want.find(' ') != std::string::npos) {
      ASSERT_FALSE(p.ok()) << c.filename;
      EXPECT_EQ(p.error().text(), c.want);
    } else {
      ASSERT_TRUE(p.ok()) << c.filename << ": " << p.error().text();
      EXPECT_EQ(*p, "/inst/runtime/dependency_cache/" + c.want);
    }
  }
  // The cache key plays no part; a relative root stays relative.
  EXPECT_EQ(*dependencyCachePath("root", "k1", "p.zip", hex),
            *dependencyCachePath("root", "k2", "p.zip", hex));
  EXPECT_EQ(*dependencyCachePath("root", "k", "p.zip", hex),
            "root/runtime/dependency_cache/" + hex + "/p.zip");
}

TEST(Cache, AHitIsAnsweredWithOneProgressCallAndNoDownload) {
  test::TempDir dir;
  const std::string data = "cached archive bytes";
  const std::string sha = sha256Hex(data);
  // Unmapped addresses: a download attempt fails at once without a request.
  const List nowhere = {"https://127.0.0.9/updates/p.zip"};
  download::DownloadSettings quick;
  // Keeps the failing download further down from waiting long between attempts.
  quick.retryPause = 1ms;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  auto record = [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); };

  // The file is planted where the cache will look for it, and its folder must be made first. The
  // data is 20 bytes long while the calls below pass 537081, so a size comparison would turn the
  // hit into a miss.
  auto path = dependencyCachePath(dir.root(), "k", "p.zip", sha);
  ASSERT_TRUE(path.ok());
  ASSERT_FALSE(mkdirAll(dirName(*path)));
  ASSERT_FALSE(writeFile(*path, data));
  // The size is only reported, never compared.
  auto hit = downloadArchiveWithCache(Context(), dir.root(), "k", "p.zip", sha, 537081, nowhere,
                                      record, quick);
  ASSERT_TRUE(hit.ok()) << hit.error().text();
  EXPECT_EQ(*hit, *path);
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{537081, 537081}}));
  // No statistics file means that no download was attempted; after the miss below the file must
  // exist.
  EXPECT_FALSE(pathExists(layout::downloadMirrorsPath(dir.root())));

  // An altered cached file is a miss: the download is tried (and fails here),
  // the statistics show it, and the file is left as it was.
  calls.clear();
  ASSERT_FALSE(writeFile(*path, "altered"));
  auto miss = downloadArchiveWithCache(Context(), dir.root(), "k", "p.zip", sha, 537081, nowhere,
                                       record, quick);
  ASSERT_FALSE(miss.ok());
  // Progress is not reported for an attempt that failed before any data arrived, nor for the
  // rejected cache file.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(*readFile(*path), "altered");
  auto stats = readFile(layout::downloadMirrorsPath(dir.root()));
  ASSERT_TRUE(stats.ok());
  EXPECT_NE(stats->find("no TLS host mapping for IP download URL https://127.0.0.9/updates/p.zip"),
            std::string::npos);
}

TEST(Cache, BootstrapEntriesAreValidatedBeforeAnyDownload) {
  test::TempDir dir;
  bootstrapDependency e;
  e.Filename = "p.zip";
  e.SHA256 = kSha;
  // The only fault in the entry, so the error can come from nothing else.
  e.Size = 0;
  e.URL = "https://127.0.0.9/updates/p.zip";
  int calls = 0;
  auto r = downloadBootstrapDependency(
      Context(), dir.root(), [&](auto, auto) { ++calls; }, e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "size must be positive");
  EXPECT_EQ(calls, 0);
  // The cache lives under runtime, so its absence shows that validation came before any folder was
  // created.
  EXPECT_FALSE(pathExists(dir.path("runtime")));
}

}  // namespace
}  // namespace velmorant::install
