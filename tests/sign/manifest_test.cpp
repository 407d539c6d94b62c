// Whether a manifest is taken: its detached signature against the publisher
// keys, and its expiry.
#include "sign/manifest.h"

#include <gtest/gtest.h>

#include "sign/ed25519.h"

namespace velmorant::sign {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = std::chrono::sys_days{std::chrono::year{2030} / 6 / 1} + 12h;

const std::string kManifest =
    R"({"version_int": 3, "payload_url_string": "https://velmorant.test/updates/p.zip",)"
    R"( "payload_sha256_string": "ab", "payload_size_int": 10})"
    "\n";

PrivateKey newKey() { return *PrivateKey::generate(); }

std::string publicKeyText(const PrivateKey& key) { return base64Encode(key.publicKey()); }

std::string signatureText(const PrivateKey& key, std::string_view manifest) {
  return base64Encode(key.sign(manifest)) + "\n";
}

std::string flipped(std::string s, std::size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

TEST(ManifestSignature, OnlyTheExactBytesSignedByAListedKeyPass) {
  const PrivateKey publisher = newKey(), next = newKey(), stranger = newKey();
  const std::string sig = signatureText(publisher, kManifest);
  const std::vector<std::string> listed{publicKeyText(publisher)};
  const std::vector<std::string> rotated{publicKeyText(publisher), publicKeyText(next)};
  const std::string rawSig = publisher.sign(kManifest);

  struct Case {
    const char* name;
    std::string manifest;
    std::string signature;
    std::vector<std::string> keys;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"good", kManifest, sig, listed, ""},
      {"no line break after the signature", kManifest, base64Encode(rawSig), listed, ""},
      {"CRLF after the signature", kManifest, base64Encode(rawSig) + "\r\n", listed, ""},
      {"the second key after rotation", kManifest, signatureText(next, kManifest), rotated, ""},
      {"the first key still listed", kManifest, sig, rotated, ""},
      {"a malformed key beside the right one",
       kManifest,
       sig,
       {"not a key", base64Encode("short"), publicKeyText(publisher)},
       ""},
      {"another key", kManifest, signatureText(stranger, kManifest), rotated,
       "manifest signature invalid: made by no publisher key"},
      {"the new key before it is listed", kManifest, signatureText(next, kManifest), listed,
       "manifest signature invalid: made by no publisher key"},
      {"flipped byte in the manifest", flipped(kManifest, 12), sig, listed,
       "manifest signature invalid: made by no publisher key"},
      {"one byte added to the manifest", kManifest + " ", sig, listed,
       "manifest signature invalid: made by no publisher key"},
      {"flipped byte in the signature", kManifest, base64Encode(flipped(rawSig, 40)), listed,
       "manifest signature invalid: made by no publisher key"},
      {"truncated signature", kManifest, base64Encode(rawSig.substr(0, 63)), listed,
       "manifest signature malformed: 63 bytes, want 64"},
      {"overlong signature", kManifest, base64Encode(rawSig + "x"), listed,
       "manifest signature malformed: 65 bytes, want 64"},
      {"empty signature", kManifest, "", listed, "manifest signature malformed: 0 bytes, want 64"},
      {"base64 cut short", kManifest, sig.substr(0, 87), listed,
       "manifest signature malformed: not base64"},
      {"not base64", kManifest, "<html>404 Not Found</html>", listed,
       "manifest signature malformed: not base64"},
      {"URL-safe alphabet", kManifest, "-_" + sig.substr(2), listed,
       "manifest signature malformed: not base64"},
      {"two lines", kManifest, sig + sig, listed, "manifest signature malformed: not base64"},
      {"no keys at all",
       kManifest,
       sig,
       {},
       "manifest signature invalid: made by no publisher key"},
  };
  for (const auto& c : cases) {
    Error e = verifySignature(c.manifest, c.signature, c.keys);
    EXPECT_EQ(e.text(), c.want) << c.name;
  }
}

TEST(ManifestSignature, AnExpiryInThePastRefusesASignedManifest) {
  const PrivateKey publisher = newKey();
  const std::vector<std::string> keys{publicKeyText(publisher)};
  auto withExpiry = [](std::string_view field) {
    return std::string(R"({"version_int": 3, )") + std::string(field) +
           R"(, "payload_url_string": "https://x/p.zip"})";
  };
  struct Case {
    std::string manifest;
    std::string want;
  };
  const Case cases[] = {
      {kManifest, ""},
      {withExpiry(R"("expires_utc_string": "2030-06-02T00:00:00Z")"), ""},
      {withExpiry(R"("expires_utc_string": "2030-06-01T12:00:01+00:00")"), ""},
      {withExpiry(R"("expires_utc_string": "")"), ""},
      {withExpiry(R"("expires_utc_string": null)"), ""},
      {withExpiry(R"("expires_utc_string": "2030-06-01T12:00:00Z")"),
       "manifest expired: 2030-06-01T12:00:00Z"},
      {withExpiry(R"("Expires_UTC_String": "2020-01-01T00:00:00Z")"),
       "manifest expired: 2020-01-01T00:00:00Z"},
      {withExpiry(R"("expires_utc_string": "2030-06-01T14:00:00+03:00")"),
       "manifest expired: 2030-06-01T14:00:00+03:00"},
      {withExpiry(R"("expires_utc_string": "next year")"),
       "manifest expiry invalid: \"next year\""},
      {withExpiry(R"("expires_utc_string": 1900000000)"),
       "manifest expiry invalid: json: cannot unmarshal number 1900000000 into field "
       "expires_utc_string of type string"},
  };
  for (const auto& c : cases) {
    Error e = verifyManifest(c.manifest, signatureText(publisher, c.manifest), keys, kNow);
    EXPECT_EQ(e.text(), c.want) << c.manifest;
  }
  // The signature is checked before anything in the manifest is read.
  const std::string expired = withExpiry(R"("expires_utc_string": "2020-01-01T00:00:00Z")");
  EXPECT_EQ(verifyManifest(expired, signatureText(newKey(), expired), keys, kNow).text(),
            "manifest signature invalid: made by no publisher key");
}

TEST(ManifestSignature, TheSignatureSitsBesideTheManifestsPath) {
  EXPECT_EQ(signatureURL("https://velmorant.test/updates/c.json"),
            "https://velmorant.test/updates/c.json.sig");
  EXPECT_EQ(signatureURL("https://127.0.0.2/updates/c.json?channel=beta#top"),
            "https://127.0.0.2/updates/c.json.sig?channel=beta#top");
  EXPECT_EQ(signatureURL("https://h/c.json#a?b"), "https://h/c.json.sig#a?b");
}

TEST(Ed25519, KeysSurviveTheirPEMFormAndMatchOpenSSLsTestVector) {
  const PrivateKey key = newKey();
  auto again = PrivateKey::fromPEM(key.pem());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->publicKey(), key.publicKey());
  EXPECT_EQ(again->sign("m"), key.sign("m"));  // Ed25519 signs deterministically

  // RFC 8032, section 7.1, test 1: the empty message.
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
      "-----END PRIVATE KEY-----\n";
  auto rfc = PrivateKey::fromPEM(pem);
  ASSERT_TRUE(rfc) << rfc.error().text();
  EXPECT_EQ(base64Encode(rfc->publicKey()), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_EQ(
      base64Encode(rfc->sign("")),
      "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==");
  EXPECT_TRUE(verify(rfc->publicKey(), "", rfc->sign("")));

  EXPECT_FALSE(
      PrivateKey::fromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_FALSE(PrivateKey::fromPEM(""));
}

TEST(Ed25519, Base64IsStrict) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    auto back = base64Decode("  " + base64Encode(bytes) + "\n");
    ASSERT_TRUE(back) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v=", "Zm 9v", "Zm9v\nZm9v", "=Zm9", "Zm-v"}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

}  // namespace
}  // namespace velmorant::sign
