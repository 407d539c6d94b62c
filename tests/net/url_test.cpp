#include "net/url.h"

#include <gtest/gtest.h>

namespace velmorant::net {
namespace {

struct RoundTrip {
  std::string in;
  std::string out;  // written back
  std::string hostname;
  std::string port;
  std::string escapedPath;
};

class URLRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(URLRoundTrip, ParsesAndWritesBack) {
  const auto& c = GetParam();
  auto u = parseURL(c.in);
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->string(), c.out);
  EXPECT_EQ(u->hostname(), c.hostname);
  EXPECT_EQ(u->port(), c.port);
  EXPECT_EQ(u->escapedPath(), c.escapedPath);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, URLRoundTrip,
    ::testing::Values(
        // Scheme lowered, host case kept, port kept as written.
        RoundTrip{"HTTPS://Velmorant.Test:8443/updates/a.zip",
                  "https://Velmorant.Test:8443/updates/a.zip", "Velmorant.Test", "8443",
                  "/updates/a.zip"},
        // Escapes in the path are kept as written, query and fragment too.
        RoundTrip{"https://h/updates/a%2Fb%20c.zip?x=1&y=%zz#frag%20x",
                  "https://h/updates/a%2Fb%20c.zip?x=1&y=%zz#frag%20x", "h", "",
                  "/updates/a%2Fb%20c.zip"},
        // Bytes a path may not hold are escaped on the way out.
        RoundTrip{"https://h/a b/ü", "https://h/a%20b/%C3%BC", "h", "", "/a%20b/%C3%BC"},
        // User information survives.
        RoundTrip{"https://user:p%40ss@h/x", "https://user:p%40ss@h/x", "h", "", "/x"},
        // IPv6 literal: brackets stripped from the host name only.
        RoundTrip{"https://[::1]:443/x", "https://[::1]:443/x", "::1", "443", "/x"},
        RoundTrip{"yandex-disk-public:a+b%26c", "yandex-disk-public:a+b%26c", "", "", ""},
        RoundTrip{"https://h", "https://h", "h", "", ""},
        RoundTrip{"https://h?q", "https://h?q", "h", "", ""},
        // An escaped "/" stays escaped where a raw byte beside it needs
        // escaping: it is no segment separator.
        RoundTrip{"https://h/a%2Fb c", "https://h/a%2Fb%20c", "h", "", "/a%2Fb%20c"},
        // A path that begins with an escaped "/" and no authority: written
        // with its escape, it names no user and no host.
        RoundTrip{"hts:/%2FF0ss@jakasss@@ja,aFF/\x84\x86@ja,/\x84\x86",
                  "hts:/%2FF0ss@jakasss@@ja,aFF/%84%86@ja,/%84%86", "", "",
                  "/%2FF0ss@jakasss@@ja,aFF/%84%86@ja,/%84%86"},
        RoundTrip{"/%2Fh/x y", "/%2Fh/x%20y", "", "", "/%2Fh/x%20y"}));

// Writing never changes what a URL names, also for one put together in code.
TEST(URL, WrittenFormNamesTheSameUserHostAndPath) {
  struct Case {
    URL url;
    std::string written;
  };
  URL noAuthority;
  noAuthority.scheme = "hts";
  noAuthority.omitHost = true;
  noAuthority.path = "//user@host/x";
  URL relative;
  relative.path = "//host/x";
  URL escaped = *parseURL("https://h/a%2Fb c");
  for (const auto& [url, written] : {Case{noAuthority, "hts:/%2Fuser@host/x"},
                                     Case{relative, "/%2Fhost/x"},
                                     Case{escaped, "https://h/a%2Fb%20c"}}) {
    EXPECT_EQ(url.string(), written);
    auto back = parseURL(url.string());
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->hasUser, url.hasUser) << written;
    EXPECT_EQ(back->host, url.host) << written;
    EXPECT_EQ(back->path, url.path) << written;
  }
}

TEST(URL, ParseErrorsNameTheURLAndTheReason) {
  struct Case {
    std::string in;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
           {"https://h:port/x", "parse \"https://h:port/x\": invalid port \":port\" after host"},
           {"://x", "parse \"://x\": missing protocol scheme"},
           {"a:b/c", ""},  // a scheme "a" with opaque text: fine
           {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
           {"https://h/\x01",
            "parse \"https://h/\\x01\": net/url: invalid control character in URL"},
           {"https://[::1/x", "parse \"https://[::1/x\": missing ']' in host"},
       }) {
    auto u = parseURL(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(u.ok()) << c.in;
    } else {
      ASSERT_FALSE(u.ok()) << c.in;
      EXPECT_EQ(u.error().text(), c.error);
    }
  }
}

TEST(URL, RehostingReplacesHostAndPortTogether) {
  auto u = parseURL("http://velmorant.test:8080/installers/x.dmg?a=b#f");
  ASSERT_TRUE(u.ok());
  u->scheme = "https";
  u->host = "jakarta.velmorant.test";
  EXPECT_EQ(u->string(), "https://jakarta.velmorant.test/installers/x.dmg?a=b#f");
  EXPECT_EQ(u->stringWithoutFragment(), "https://jakarta.velmorant.test/installers/x.dmg?a=b");
}

TEST(URL, RedactedFormHidesThePasswordOnly) {
  EXPECT_EQ(redactURL("https://user:s%40cret@h/x?q#f"), "https://user:***@h/x?q#f");
  EXPECT_EQ(redactURL("https://user@h/x"), "https://user@h/x");
  EXPECT_EQ(redactURL("https://h/x"), "https://h/x");
  EXPECT_EQ(redactURL("not %zz a url"), "not %zz a url");
}

TEST(QueryEscaping, EscapesAndUnescapesByTheQueryRules) {
  EXPECT_EQ(queryEscape("a b&c/d~e-f_g.h"), "a+b%26c%2Fd~e-f_g.h");
  EXPECT_EQ(queryEscape("ключ"), "%D0%BA%D0%BB%D1%8E%D1%87");
  EXPECT_EQ(*queryUnescape("a+b%26c%2fd"), "a b&c/d");
  EXPECT_EQ(*queryUnescape(queryEscape("x y&z=ключ%")), "x y&z=ключ%");
  for (auto [in, err] :
       std::vector<std::pair<std::string, std::string>>{{"%zz", "invalid URL escape \"%zz\""},
                                                        {"abc%4", "invalid URL escape \"%4\""},
                                                        {"%", "invalid URL escape \"%\""}}) {
    auto r = queryUnescape(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().text(), err);
  }
}

TEST(IPLiteral, RecognisesAddressesOnly) {
  for (std::string yes : {"127.0.0.2", "203.0.113.10", "::1", "fe80::1", "::ffff:1.2.3.4"}) {
    EXPECT_TRUE(isIPLiteral(yes)) << yes;
  }
  for (std::string no : {"velmorant.test", "127.0.0.02", "127.1", "[::1]", "fe80::1%en0", ""}) {
    EXPECT_FALSE(isIPLiteral(no)) << no;
  }
}

}  // namespace
}  // namespace velmorant::net
