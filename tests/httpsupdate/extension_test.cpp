/*
 * Exercises the comparison of an unpacked browser extension with what the update channel
 * announces, and the decision whether an installed extension needs repair. Tests write the
 * directory with writeExtension, build the channel's side with expecting, and hand both to the
 * function under test. An Error converts to true when something went wrong, so EXPECT_FALSE on a
 * call means that it succeeded.
 */
#include "httpsupdate/extension.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "testutil/tempdir.h"

namespace velmorant::httpsupdate {
namespace {

// An extension directory with the four files; the texts of the two JSON
// documents are given as written.
void writeExtension(const std::string& dir, const std::string& manifestJSON,
                    const std::string& versionJSON) {
  // A failed ASSERT leaves this helper but not the test that called it, which is also why the
  // function has to return void.
  ASSERT_FALSE(mkdirAll(dir));
  ASSERT_FALSE(writeFile(joinPath(dir, "manifest.json"), manifestJSON));
  ASSERT_FALSE(writeFile(joinPath(dir, "velmorant_extension_version.json"), versionJSON));
  ASSERT_FALSE(writeFile(joinPath(dir, "service_worker.js"), "//"));
  ASSERT_FALSE(writeFile(joinPath(dir, "content_bridge.js"), "//"));
}

// The version 3 is fixed because these tests vary the extension fields alone. A blank version or a
// build of 0 means that the channel states no expectation for that field.
HTTPSManifest expecting(std::string version, std::int64_t build) {
  HTTPSManifest m;
  m.Version = 3;
  m.ExtensionVersion = std::move(version);
  m.ExtensionBuild = build;
  return m;
}

TEST(VerifyExtensionPayloadMatchesManifest, ComparesFileMetadataAndChannel) {
  // Shared by the rows whose metadata is in order, so that the fault of such a row lies in the
  // manifest text or in the channel's expectation.
  const std::string okMeta = R"({"extension_version_string": "1.2.0", "extension_build_int": 12})";
  struct Case {
    std::string what;
    std::string manifestJSON;
    std::string versionJSON;
    HTTPSManifest channel;
    std::string error;  // "" for a match; ending in ": " for a prefix
  } cases[] = {
      {"matching", R"({"version": "1.2.0", "name": "x"})", okMeta, expecting("1.2.0", 12), ""},
      {"channel expects nothing: not even read", "not json", "not json", expecting(" ", 0), ""},
      {"versions trimmed on both sides", R"({"version": " 1.2.0"})",
       R"({"extension_version_string": "1.2.0 ", "extension_build_int": 12})",
       expecting(" 1.2.0 ", 12), ""},
      {"build only", R"({"version": "9"})",
       R"({"extension_version_string": "9", "extension_build_int": 12})", expecting("", 12), ""},
      {"manifest not JSON", "{", okMeta, expecting("1.2.0", 0), "read extension manifest: "},
      {"manifest version not a text", R"({"version": 3})", okMeta, expecting("1.2.0", 0),
       "read extension manifest: json: cannot unmarshal number 3 into field version of type "
       "string"},
      {"metadata version blank", R"({"version": "1.2.0"})", R"({"extension_version_string": "  "})",
       expecting("1.2.0", 0), "extension version metadata extension_version_string is empty"},
      {"file and metadata differ", R"({"version": "1.2.1"})", okMeta, expecting("1.2.0", 0),
       "extension manifest.version \"1.2.1\" does not match metadata version \"1.2.0\""},
      {"channel differs by a suffix", R"({"version": "1.2.0"})", okMeta, expecting("1.2.0-beta", 0),
       "extension version \"1.2.0\" does not match channel expected \"1.2.0-beta\""},
      {"channel differs by letter case", R"({"version": "1.2.0"})", okMeta, expecting("1.2.0A", 0),
       "extension version \"1.2.0\" does not match channel expected \"1.2.0A\""},
      {"build differs", R"({"version": "1.2.0"})",
       R"({"extension_version_string": "1.2.0", "extension_build_int": 0})", expecting("", 12),
       "extension build 0 does not match channel expected 12"},
  };
  // A fresh directory for each row keeps the files of one case from reaching the next.
  for (const auto& c : cases) {
    test::TempDir tmp;
    writeExtension(tmp.root(), c.manifestJSON, c.versionJSON);
    Error e = verifyExtensionPayloadMatchesManifest(tmp.root(), c.channel);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.what << ": " << e.str();
    } else {
      // For errors that end in ": " the rest is the JSON parser's own wording, so the prefix alone
      // is compared; other messages must match in full.
      if (hasSuffix(c.error, ": ")) {
        EXPECT_TRUE(hasPrefix(e.text(), c.error)) << c.what << ": " << e.str();
      } else {
        EXPECT_EQ(e.text(), c.error) << c.what;
      }
    }
  }
}

TEST(VerifyExtensionPayloadMatchesManifest, AMissingFileIsAReadError) {
  test::TempDir tmp;
  // The directory exists but is empty, and the message names manifest.json, so that file is the
  // first one whose absence is reported.
  EXPECT_EQ(verifyExtensionPayloadMatchesManifest(tmp.root(), expecting("1", 0)).text(),
            "read extension manifest: open " + joinPath(tmp.root(), "manifest.json") +
                ": no such file or directory");
}

TEST(ExtensionInstallNeedsRepair, AnyOfTheFourFilesMissingOrAFolder) {
  const std::string manifest = R"({"version": "1"})";
  const std::string meta = R"({"extension_version_string": "1", "extension_build_int": 1})";
  for (std::string_view name : kExtensionFiles) {
    test::TempDir tmp;
    writeExtension(tmp.root(), manifest, meta);
    EXPECT_FALSE(extensionInstallNeedsRepair(tmp.root(), expecting("1", 1)));
    // With nothing expected the versions play no part, so the two expectations below fail or hold
    // purely on the state of the one file.
    EXPECT_FALSE(extensionInstallNeedsRepair(tmp.root(), expecting("", 0)));
    ASSERT_FALSE(removePath(joinPath(tmp.root(), name)));
    EXPECT_TRUE(extensionInstallNeedsRepair(tmp.root(), expecting("", 0))) << name;
    // A directory under the right name exists as a path but is no usable file, so it has to count
    // as missing.
    ASSERT_FALSE(mkdirAll(joinPath(tmp.root(), name)));
    EXPECT_TRUE(extensionInstallNeedsRepair(tmp.root(), expecting("", 0))) << name;
  }
  test::TempDir tmp;
  writeExtension(tmp.root(), manifest, meta);
  // Here the four files are present; version "1" against an expected "2" is enough to ask for a
  // repair.
  EXPECT_TRUE(extensionInstallNeedsRepair(tmp.root(), expecting("2", 0)));
}

}  // namespace
}  // namespace velmorant::httpsupdate
