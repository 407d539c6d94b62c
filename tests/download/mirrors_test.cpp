// Mirror, address and public-disk rules against the loopback deployment's
// gateway host table: velmorant.test 127.0.0.2 (origin), jakarta.velmorant.test
// 127.0.0.3, moscow001.velmorant.test 127.0.0.4.
#include "download/mirrors.h"

#include <gtest/gtest.h>

#include "download/download.h"
#include "download/public_disk.h"

namespace velmorant::download {
namespace {

using List = std::vector<std::string>;

struct ExpandCase {
  std::string name;
  std::string in;
  List out;
};

class Expansion : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expansion, FollowsTheInstallerOrder) {
  EXPECT_EQ(expandVelmorantMirrorURLs({GetParam().in}), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Expansion,
    ::testing::Values(
        ExpandCase{
            "OriginUnderUpdates",
            "https://velmorant.test/updates/a.zip",
            {"https://velmorant.test/updates/a.zip", "https://jakarta.velmorant.test/updates/a.zip",
             "https://127.0.0.3/updates/a.zip", "https://moscow001.velmorant.test/updates/a.zip",
             "https://127.0.0.4/updates/a.zip", "https://127.0.0.2/updates/a.zip"}},
        ExpandCase{
            "PortDroppedFromEveryForm",
            "https://velmorant.test:8443/updates/a.zip",
            {"https://velmorant.test:8443/updates/a.zip",
             "https://jakarta.velmorant.test/updates/a.zip", "https://127.0.0.3/updates/a.zip",
             "https://moscow001.velmorant.test/updates/a.zip", "https://127.0.0.4/updates/a.zip",
             "https://127.0.0.2/updates/a.zip"}},
        ExpandCase{"CapitalUpdatesIsNotMirrored",
                   "https://velmorant.test/Updates/a.zip",
                   {"https://velmorant.test/Updates/a.zip", "https://127.0.0.2/Updates/a.zip"}},
        ExpandCase{"OtherFirstSegmentIsNotMirrored",
                   "https://velmorant.test/api-velmorant/health",
                   {"https://velmorant.test/api-velmorant/health",
                    "https://127.0.0.2/api-velmorant/health"}},
        ExpandCase{"EscapedPathIsWhatCounts",
                   "https://velmorant.test/%75pdates/a.zip",
                   {"https://velmorant.test/%75pdates/a.zip", "https://127.0.0.2/%75pdates/a.zip"}},
        ExpandCase{"HttpOriginBecomesHttps",
                   "http://velmorant.test/installers/x.dmg",
                   {"http://velmorant.test/installers/x.dmg",
                    "https://jakarta.velmorant.test/installers/x.dmg",
                    "https://127.0.0.3/installers/x.dmg",
                    "https://moscow001.velmorant.test/installers/x.dmg",
                    "https://127.0.0.4/installers/x.dmg", "https://127.0.0.2/installers/x.dmg"}},
        ExpandCase{
            "MixedCaseHostMatches",
            "https://VelMorant.TEST/updates/a.zip",
            {"https://VelMorant.TEST/updates/a.zip", "https://jakarta.velmorant.test/updates/a.zip",
             "https://127.0.0.3/updates/a.zip", "https://moscow001.velmorant.test/updates/a.zip",
             "https://127.0.0.4/updates/a.zip", "https://127.0.0.2/updates/a.zip"}},
        ExpandCase{"UserQueryFragmentKept",
                   "https://u:p@velmorant.test/updates/a.zip?v=1#top",
                   {"https://u:p@velmorant.test/updates/a.zip?v=1#top",
                    "https://u:p@jakarta.velmorant.test/updates/a.zip?v=1#top",
                    "https://u:p@127.0.0.3/updates/a.zip?v=1#top",
                    "https://u:p@moscow001.velmorant.test/updates/a.zip?v=1#top",
                    "https://u:p@127.0.0.4/updates/a.zip?v=1#top",
                    "https://u:p@127.0.0.2/updates/a.zip?v=1#top"}},
        ExpandCase{
            "GatewayYieldsItsAddress",
            "https://jakarta.velmorant.test/updates/a.zip",
            {"https://jakarta.velmorant.test/updates/a.zip", "https://127.0.0.3/updates/a.zip"}},
        ExpandCase{
            "OriginAddressYieldsGatewaysOnly",
            "https://127.0.0.2/updates/a.zip",
            {"https://127.0.0.2/updates/a.zip", "https://jakarta.velmorant.test/updates/a.zip",
             "https://127.0.0.3/updates/a.zip", "https://moscow001.velmorant.test/updates/a.zip",
             "https://127.0.0.4/updates/a.zip"}},
        ExpandCase{"PublicDiskLinkAlone", "yandex-disk-public:a+b", {"yandex-disk-public:a+b"}},
        ExpandCase{"OtherHostAlone",
                   "https://example.test/updates/a.zip",
                   {"https://example.test/updates/a.zip"}},
        ExpandCase{"UnparsableAlone",
                   "https://velmorant.test/%zz/updates",
                   {"https://velmorant.test/%zz/updates"}},
        ExpandCase{"TrimmedFirst",
                   "  https://moscow001.velmorant.test/x \n",
                   {"https://moscow001.velmorant.test/x", "https://127.0.0.4/x"}}),
    [](const auto& param) { return param.param.name; });

TEST(Expansion, SkipsBlanksAndKeepsDuplicates) {
  EXPECT_EQ(
      expandVelmorantMirrorURLs({" ", "https://example.test/a", "", "https://example.test/a"}),
      (List{"https://example.test/a", "https://example.test/a"}));
}

TEST(MirrorURL, OnlyOriginURLsUnderMirrorablePaths) {
  EXPECT_EQ(velmorantMirrorURL("https://velmorant.test/updates/a", "m.test"),
            "https://m.test/updates/a");
  EXPECT_EQ(velmorantMirrorURL("https://127.0.0.2:99/installers/a", "m.test"),
            "https://m.test/installers/a");
  EXPECT_EQ(velmorantMirrorURL("https://jakarta.velmorant.test/updates/a", "m.test"), "");
  EXPECT_EQ(velmorantMirrorURL("https://velmorant.test/updatesx/a", "m.test"), "");
  EXPECT_EQ(velmorantMirrorURL("https://velmorant.test/updates", "m.test"), "");
}

TEST(DirectIPURL, AnyPathOfATableName) {
  EXPECT_EQ(velmorantDirectIPURL("http://Moscow001.velmorant.test:8080/any/path?q"),
            "https://127.0.0.4/any/path?q");
  EXPECT_EQ(velmorantDirectIPURL("https://127.0.0.2/updates/a"), "");
  EXPECT_EQ(velmorantDirectIPURL("https://example.test/updates/a"), "");
  EXPECT_EQ(velmorantDirectIPURL("not a url %zz"), "");
}

TEST(UpdaterCandidates, OwnOrderWithoutDuplicates) {
  EXPECT_EQ(velmorantURLCandidates("https://velmorant.test/updates/velmorant-node-channel.json"),
            (List{"https://velmorant.test/updates/velmorant-node-channel.json",
                  "https://jakarta.velmorant.test/updates/velmorant-node-channel.json",
                  "https://moscow001.velmorant.test/updates/velmorant-node-channel.json",
                  "https://127.0.0.2/updates/velmorant-node-channel.json",
                  "https://127.0.0.3/updates/velmorant-node-channel.json",
                  "https://127.0.0.4/updates/velmorant-node-channel.json"}));
  // The origin's address: no address form of its own, and nothing repeated.
  EXPECT_EQ(
      velmorantURLCandidates("https://127.0.0.2/updates/m.json"),
      (List{"https://127.0.0.2/updates/m.json", "https://jakarta.velmorant.test/updates/m.json",
            "https://moscow001.velmorant.test/updates/m.json", "https://127.0.0.3/updates/m.json",
            "https://127.0.0.4/updates/m.json"}));
  EXPECT_EQ(velmorantURLCandidates("https://example.test/x"), (List{"https://example.test/x"}));
  EXPECT_EQ(velmorantURLCandidates("  "), List{});
}

TEST(TLSHostForIP, ExactAddressesOnly) {
  EXPECT_EQ(velmorantTLSHostForIP("127.0.0.2"), "velmorant.test");
  EXPECT_EQ(velmorantTLSHostForIP("127.0.0.3"), "jakarta.velmorant.test");
  EXPECT_EQ(velmorantTLSHostForIP("127.0.0.4"), "moscow001.velmorant.test");
  for (std::string no : {"127.0.0.5", "127.0.0.02", "::ffff:127.0.0.2", "::1", ""}) {
    EXPECT_EQ(velmorantTLSHostForIP(no), "") << no;
  }
}

TEST(UpdaterClient, MapsAddressesAndRefusesUnmappedOnes) {
  auto request = [](std::string url) {
    net::Request r;
    r.url = std::move(url);
    return r;
  };
  auto mapped = httpClientForVelmorantGET(request("HTTPS://127.0.0.3/updates/m.json"),
                                          std::chrono::seconds(60));
  ASSERT_TRUE(mapped.ok()) << mapped.error().text();
  EXPECT_EQ(mapped->serverName, "jakarta.velmorant.test");
  EXPECT_EQ(mapped->timeout, std::chrono::seconds(60));

  for (std::string plain : {"https://velmorant.test/x", "http://127.0.0.9/x"}) {
    auto c = httpClientForVelmorantGET(request(plain), std::chrono::seconds(5));
    ASSERT_TRUE(c.ok()) << plain;
    EXPECT_EQ(c->serverName, "") << plain;
    EXPECT_EQ(c->timeout, std::chrono::seconds(5));
  }

  for (auto [url, address] : std::vector<std::pair<std::string, std::string>>{
           {"https://127.0.0.9/x", "127.0.0.9"}, {"https://[::1]:443/x", "::1"}}) {
    auto c = httpClientForVelmorantGET(request(url), std::chrono::seconds(5));
    ASSERT_FALSE(c.ok()) << url;
    EXPECT_EQ(c.error().text(), "no TLS host mapping for IP " + address);
  }
}

TEST(PublicDiskLinks, RecognisedAndDecoded) {
  EXPECT_TRUE(isYandexPublicCandidate("  yandex-disk-public:abc"));
  EXPECT_TRUE(isYandexPublicCandidate("yandex://abc"));
  EXPECT_FALSE(isYandexPublicCandidate("Yandex-Disk-Public:abc"));
  EXPECT_FALSE(isYandexPublicCandidate("https://yandex-disk-public/"));

  EXPECT_EQ(yandexPublicKeyFromCandidate(" yandex-disk-public:a+b%26c "), "a b&c");
  EXPECT_EQ(yandexPublicKeyFromCandidate("yandex://a%20b"), "a b");
  // A malformed escape keeps the text as written.
  EXPECT_EQ(yandexPublicKeyFromCandidate("yandex://a%zz+b"), "a%zz+b");
  EXPECT_EQ(yandexPublicKeyFromCandidate("https://velmorant.test/x"), "");
  EXPECT_EQ(yandexPublicKeyFromCandidate("yandex-disk-public:"), "");

  // A key with spaces and "&" survives the round trip through a link.
  std::string link = yandexPublicCandidate("  a b&c ");
  EXPECT_EQ(link, "yandex-disk-public:a+b%26c");
  EXPECT_EQ(yandexPublicKeyFromCandidate(link), "a b&c");
}

TEST(PublicDiskLinks, BlankKeyIsRefusedWithoutARequest) {
  auto r = resolveYandexPublicDownloadURL(" \t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Yandex public key is empty");
}

TEST(UniqueNonEmptyStrings, TrimsDropsBlanksAndLaterDuplicates) {
  EXPECT_EQ(uniqueNonEmptyStrings({" b", "a", "", "b ", "\t", "c", "a"}), (List{"b", "a", "c"}));
  EXPECT_EQ(uniqueNonEmptyStrings({}), List{});
}

}  // namespace
}  // namespace velmorant::download
