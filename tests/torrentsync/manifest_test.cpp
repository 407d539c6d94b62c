/*
 * Exercises the manifest code against real files in a temporary directory: checking listed files
 * by path and digest, reusing digests taken early, copying listed files into a live web directory,
 * and hashing. Most tests start from the fixture's small content tree, add links, modes or user
 * files to it, then compare the exact error text or the resulting directory. An Error is true when
 * the call failed, so ASSERT_FALSE around a call demands success, and a success has empty text.
 * Verification and copying are called separately, so each is tested on its own rules.
 */
#include "torrentsync/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "testutil/digest.h"
#include "testutil/casefold_dir.h"
#include "testutil/tempdir.h"

namespace velmorant::torrentsync {
namespace {

// content/ holds what a torrent brought; outside.txt lies beside it, with a
// digest a hostile manifest could well know.
class ContentFixture : public ::testing::Test {
 protected:
  // A fatal failure here, also one inside put, keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(mkdirAll(content("sub")));
    put(content("a.txt"), "alpha");
    put(content("sub/b.txt"), "beta");
    put(dir.path("outside.txt"), "secret");
  }
  // Without an argument this names the content directory itself, the form passed to VerifyManifest
  // and CopyTree.
  std::string content(std::string_view rel = {}) const {
    return joinPath(dir.path("content"), rel);
  }
  // ASSERT returns from put only: called from a test body, a failed write is recorded but the body
  // runs on.
  static void put(const std::string& path, std::string_view data) {
    ASSERT_FALSE(writeFile(path, data)) << path;
  }
  // gtest builds a new fixture object for each test, so no files carry over from one test to the
  // next.
  test::TempDir dir;
};

struct VerifyCase {
  const char* name;
  std::vector<ManifestFile> files;
  std::string error;  // empty: passes
};

// Runs one table of manifests over one content tree; the exact error text shows which rule refused
// a path, not just that one did.
TEST_F(ContentFixture, VerifyManifestFollowsThePathAndDigestRules) {
  const std::string a = test::sha256Hex("alpha");
  const std::string b = test::sha256Hex("beta");
  // The correct digest of the file outside: a refusal of that file must come from the path or link
  // rules, as its digest would match.
  const std::string secret = test::sha256Hex("secret");
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_EQ(::symlink(dir.path("outside.txt").c_str(), content("link.txt").c_str()), 0);
  // linkdir leads to the parent of content/, so linkdir/outside.txt names an existing file
  // although the path has no ".." in it.
  ASSERT_EQ(::symlink(dir.root().c_str(), content("linkdir").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here; the check
  // has to refuse it without hanging.
  ASSERT_EQ(::mkfifo(content("fifo").c_str(), 0644), 0);

  // The third field of a file is its size, which does not decide the result: sub/b.txt holds 4
  // bytes, is listed with 99 and still passes. In the case of the first failure, sub/b.txt carries
  // the digest of a.txt and its mismatch is reported rather than the absolute path after it, so
  // paths are judged one by one in list order, not all up front.
  const VerifyCase cases[] = {
      {"all listed files match", {{"a.txt", a, 0}, {"sub/b.txt", b, 99}}, ""},
      {"paths are cleaned", {{"./sub/../a.txt", a, 0}, {"sub//b.txt", b, 0}}, ""},
      {"an empty list passes", {}, ""},
      {"absolute path",
       {{dir.path("outside.txt"), secret, 0}},
       "manifest path \"" + dir.path("outside.txt") + "\" is absolute or leaves the directory"},
      {"climbing path",
       {{"../outside.txt", secret, 0}},
       "manifest path \"../outside.txt\" is absolute or leaves the directory"},
      {"climbing after a descent",
       {{"sub/../../outside.txt", secret, 0}},
       "manifest path \"sub/../../outside.txt\" is absolute or leaves the directory"},
      {"upper-case digest", {{"a.txt", upper, 0}}, "sha256 mismatch a.txt"},
      {"the first failure ends the check",
       {{"a.txt", a, 0}, {"sub/b.txt", a, 0}, {"/abs", a, 0}},
       "sha256 mismatch sub/b.txt"},
      {"missing file",
       {{"sub/missing.txt", a, 0}},
       "sub/missing.txt: open " + content("sub/missing.txt") + ": no such file or directory"},
      {"a symbolic link to a file outside",
       {{"link.txt", secret, 0}},
       "link.txt: open " + content("link.txt") + ": not a regular file"},
      {"a path through a linked directory",
       {{"linkdir/outside.txt", secret, 0}},
       "linkdir/outside.txt: open " + content("linkdir/outside.txt") + ": not a regular file"},
      {"a directory", {{"sub", a, 0}}, "sub: open " + content("sub") + ": not a regular file"},
      {"a FIFO", {{"fifo", a, 0}}, "fifo: open " + content("fifo") + ": not a regular file"},
  };
  for (const VerifyCase& c : cases) {
    // content() is the base for each relative path in the table; the same tree serves all cases
    // since checking changes nothing in it.
    Error e = VerifyManifest(content(), c.files);
    EXPECT_EQ(e.text(), c.error) << c.name;
  }
}

TEST_F(ContentFixture, ContentDirectoryThatIsALinkIsRefused) {
  ASSERT_EQ(::symlink(content().c_str(), dir.path("linked").c_str()), 0);
  // The file and digest are the ones that pass through content() itself, so only the link in the
  // directory's place can cause the refusal.
  Error e = VerifyManifest(dir.path("linked"), {{"a.txt", test::sha256Hex("alpha"), 0}});
  EXPECT_TRUE(e) << "a content directory reached through a link";
}

// Digests taken while a download runs stand for a file only while it is the
// same file: rewritten in place or replaced, it is read again.
TEST_F(ContentFixture, EarlyDigestsServeOnlyTheFileTheyRead) {
  ASSERT_EQ(::symlink(dir.path("outside.txt").c_str(), content("link.txt").c_str()), 0);
  EarlyDigests early(dir.root());
  // These paths are relative to the root given to EarlyDigests, while manifest paths are relative
  // to content/: "content/a.txt" here and "a.txt" below are the same file. link.txt is added too,
  // to show that an early digest does not get a link past the check.
  for (const char* rel : {"content/a.txt", "content/sub/b.txt", "content/link.txt"}) early.add(rel);
  early.finish();
  ASSERT_FALSE(VerifyManifest(content(),
                              {{"a.txt", test::sha256Hex("alpha"), 0},
                               {"sub/b.txt", test::sha256Hex("beta"), 0}},
                              &early));
  EXPECT_EQ(VerifyManifest(content(), {{"link.txt", test::sha256Hex("secret"), 0}}, &early).text(),
            "link.txt: open " + content("link.txt") + ": not a regular file");

  // File times move in clock ticks; a rewrite in the tick of the hash would
  // look like the same file.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  put(content("a.txt"), "ALPHA");  // same inode, same size
  // A new file renamed over the old one: same path and size, but another inode, unlike a.txt
  // above.
  put(content("sub/b.new"), "BETA");
  ASSERT_EQ(::rename(content("sub/b.new").c_str(), content("sub/b.txt").c_str()), 0);
  for (const char* rel : {"a.txt", "sub/b.txt"}) {
    SCOPED_TRACE(rel);
    const std::string now = std::string(rel) == "a.txt" ? "ALPHA" : "BETA";
    const std::string before = std::string(rel) == "a.txt" ? "alpha" : "beta";
    // Both directions matter. For sub/b.txt the digest of "BETA" passes only if the file is read
    // again, and the digest of "beta" would still pass if the early one were used.
    EXPECT_FALSE(VerifyManifest(content(), {{rel, test::sha256Hex(now), 0}}, &early));
    EXPECT_EQ(VerifyManifest(content(), {{rel, test::sha256Hex(before), 0}}, &early).text(),
              std::string("sha256 mismatch ") + rel);
  }
}

// Unknown keys such as "extra" are ignored, while a known key with a value of the wrong type is an
// error.
TEST(ChannelManifest, DecodesTheChannelFile) {
  ChannelManifest m;
  ASSERT_FALSE(json::decode(R"({"Version": 3, "magnet": "magnet:?xt=urn:btih:ab",
      "info_hash_hex": "ab", "extra": true,
      "files": [{"path": "webserver.py", "sha256": "00", "size": 12}]})",
                            m));
  EXPECT_EQ(m.Version, 3);
  EXPECT_EQ(m.Magnet, "magnet:?xt=urn:btih:ab");
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0].Path, "webserver.py");
  EXPECT_EQ(m.Files[0].Size, 12);
  // "Version" filled the field above, and "version" with a string fails here instead of being
  // skipped as unknown, so both spellings reach the same field.
  EXPECT_TRUE(json::decode(R"({"version": "3"})", m));
}

TEST_F(ContentFixture, CopyTreeCopiesListedFilesOnly) {
  const std::string dst = dir.path("web");
  ASSERT_FALSE(mkdirAll(joinPath(dst, "sub")));
  // Longer than "alpha": bytes left over from the old content would show up in the comparison
  // below.
  put(joinPath(dst, "a.txt"), "old alpha, longer than the new one");
  // The old destination is 0600 and the source script below is 0755, yet both copies must end up
  // 0644: neither mode is carried over.
  ASSERT_EQ(::chmod(joinPath(dst, "a.txt").c_str(), 0600), 0);
  put(joinPath(dst, "keep.txt"), "user file");
  ASSERT_FALSE(mkdirAll(content("deep/er")));
  put(content("deep/er/c.sh"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(content("deep/er/c.sh").c_str(), 0755), 0);
  put(content("unlisted.txt"), "not in the manifest");

  // The digests are empty and the copy still succeeds, so CopyTree does not check them; content
  // has to pass VerifyManifest beforehand.
  ASSERT_FALSE(CopyTree(content(), dst, {{"a.txt", "", 0}, {"deep/er/c.sh", "", 0}}));
  EXPECT_EQ(readFile(joinPath(dst, "a.txt")).valueOr(""), "alpha");
  EXPECT_EQ(readFile(joinPath(dst, "deep/er/c.sh")).valueOr(""), "#!/bin/sh\n");
  EXPECT_EQ(readFile(joinPath(dst, "keep.txt")).valueOr(""), "user file");
  EXPECT_FALSE(pathExists(joinPath(dst, "unlisted.txt")));
  for (const char* rel : {"a.txt", "deep/er/c.sh"}) {
    EXPECT_EQ(statPath(joinPath(dst, rel))->st_mode & 07777, 0644u) << rel;
  }
  EXPECT_EQ(statPath(joinPath(dst, "deep/er"))->st_mode & 07777, 0755u);
  // The full listing also proves that no temporary file stays in the destination and that the
  // user's own entries survive.
  EXPECT_EQ(*listDirectory(dst), (std::vector<std::string>{"a.txt", "deep", "keep.txt", "sub"}));
}

// webserver.json and files under tiles/ are copied only where the destination lacks them; other
// listed files, like a.txt here, are copied regardless.
TEST_F(ContentFixture, CopyTreeLeavesTheUsersSettingsAndTilesOnceTheyExist) {
  const std::string dst = dir.path("web");
  ASSERT_FALSE(mkdirAll(joinPath(dst, "tiles")));
  put(joinPath(dst, "webserver.json"), "{\"port\": 7332}");
  put(joinPath(dst, "tiles/a.png"), "user a");
  ASSERT_FALSE(mkdirAll(content("tiles")));
  put(content("webserver.json"), "{\"port\": 1}");
  put(content("tiles/a.png"), "channel a");
  put(content("tiles/b.png"), "channel b");
  const std::vector<ManifestFile> listed = {
      {"webserver.json", "", 0}, {"tiles/a.png", "", 0}, {"tiles/b.png", "", 0}, {"a.txt", "", 0}};

  ASSERT_FALSE(CopyTree(content(), dst, listed));
  EXPECT_EQ(readFile(joinPath(dst, "webserver.json")).valueOr(""), "{\"port\": 7332}");
  EXPECT_EQ(readFile(joinPath(dst, "tiles/a.png")).valueOr(""), "user a");
  // The choice is made per file: a.png stays the user's, while b.png arrives in the same existing
  // folder.
  EXPECT_EQ(readFile(joinPath(dst, "tiles/b.png")).valueOr(""), "channel b");
  EXPECT_EQ(readFile(joinPath(dst, "a.txt")).valueOr(""), "alpha");

  // Where they are missing, the channel's arrive.
  ASSERT_FALSE(removeAll(dst));
  ASSERT_FALSE(mkdirAll(dst));
  ASSERT_FALSE(CopyTree(content(), dst, listed));
  EXPECT_EQ(readFile(joinPath(dst, "webserver.json")).valueOr(""), "{\"port\": 1}");
  EXPECT_EQ(readFile(joinPath(dst, "tiles/a.png")).valueOr(""), "channel a");
}

// The source spells the names differently from the destination, whose volume treats both spellings
// as one file.
TEST_F(ContentFixture, CopyTreeKnowsTheUsersFilesInAnyCaseWhereTheVolumeIgnoresIt) {
  test::CaseInsensitiveDir volume;
  VELMORANT_REQUIRE_CASE_INSENSITIVE_DIR(volume);
  const std::string dst = volume.path("web");
  ASSERT_FALSE(mkdirAll(joinPath(dst, "tiles")));
  put(joinPath(dst, "webserver.json"), "{\"port\": 7332}");
  put(joinPath(dst, "tiles/a.png"), "user a");
  ASSERT_FALSE(mkdirAll(content("Tiles")));
  put(content("WEBSERVER.json"), "{\"port\": 1}");
  put(content("Tiles/a.png"), "channel a");

  // Comparing names by exact spelling would take WEBSERVER.json for an ordinary file and replace
  // port 7332 with 1, since both names open the same file on this volume.
  ASSERT_FALSE(
      CopyTree(content(), dst, {{"WEBSERVER.json", "", 0}, {"Tiles/a.png", "", 0}, {"a.txt", "", 0}}));
  EXPECT_EQ(readFile(joinPath(dst, "webserver.json")).valueOr(""), "{\"port\": 7332}");
  EXPECT_EQ(readFile(joinPath(dst, "tiles/a.png")).valueOr(""), "user a");
  // The names keep the user's spelling, and no second entry appears for the channel's.
  EXPECT_EQ(*listDirectory(dst), (std::vector<std::string>{"a.txt", "tiles", "webserver.json"}));
}

TEST_F(ContentFixture, CopyTreeStopsAtTheFirstFailureKeepingWhatWasCopied) {
  const std::string dst = dir.path("web");
  ASSERT_FALSE(mkdirAll(dst));
  ASSERT_EQ(::symlink(dir.path("outside.txt").c_str(), content("link.txt").c_str()), 0);

  // The bad entry stands in the middle: a.txt before it stays copied, and sub/b.txt after it is
  // never reached, so not even its folder is made. There is no rollback.
  Error e = CopyTree(content(), dst, {{"a.txt", "", 0}, {"link.txt", "", 0}, {"sub/b.txt", "", 0}});
  EXPECT_EQ(e.text(), "copy link.txt: open " + content("link.txt") + ": not a regular file");
  EXPECT_EQ(*listDirectory(dst), std::vector<std::string>{"a.txt"});

  // A path refused by the rules gets the same text as from VerifyManifest, without the "copy"
  // prefix that a failed copy carries.
  e = CopyTree(content(), dst, {{"../outside.txt", "", 0}});
  EXPECT_EQ(e.text(), "manifest path \"../outside.txt\" is absolute or leaves the directory");

  // A parent that cannot be made is returned as it is.
  put(joinPath(dst, "plain"), "x");
  e = CopyTree(content(), dst, {{"plain/a.txt", "", 0}});
  EXPECT_TRUE(e);
  // rfind from position 0 can match only at the start, making this a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(e.text().rfind("mkdir ", 0), 0u) << e.text();
}

TEST_F(ContentFixture, CopyFileLeavesNoTemporaryFileBehind) {
  ASSERT_FALSE(copyFile(content("a.txt"), dir.path("copy.txt")));
  EXPECT_EQ(readFile(dir.path("copy.txt")).valueOr(""), "alpha");

  // The destination's folder is missing: the copy fails and leaves nothing.
  EXPECT_TRUE(copyFile(content("a.txt"), dir.path("none/copy.txt")));
  // A source that is a link is refused.
  ASSERT_EQ(::symlink(dir.path("outside.txt").c_str(), content("link.txt").c_str()), 0);
  EXPECT_EQ(copyFile(content("link.txt"), dir.path("l.txt")).text(),
            "open " + content("link.txt") + ": not a regular file");
  // One listing covers all three copies: only the successful one left a file, and the missing
  // folder "none" was not created.
  EXPECT_EQ(*listDirectory(dir.root()),
            (std::vector<std::string>{"content", "copy.txt", "outside.txt"}));
}

TEST(HashFile, StreamsTheFileThroughSHA256) {
  test::TempDir dir;
  // 3 << 20 is 3145728 bytes, 3 MiB.
  std::string big(3 << 20, 'x');  // several reads
  ASSERT_FALSE(writeFile(dir.path("big"), big));
  EXPECT_EQ(*hashFile(dir.path("big")), test::sha256Hex(big));
  ASSERT_FALSE(writeFile(dir.path("empty"), ""));
  // The SHA-256 of no bytes, written out so that this check does not depend on test::sha256Hex; an
  // empty file is hashed, not refused.
  EXPECT_EQ(*hashFile(dir.path("empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A file that cannot be opened gives an error naming the path, not a digest.
  EXPECT_EQ(hashFile(dir.path("none")).error().text(),
            "open " + dir.path("none") + ": no such file or directory");
}

}  // namespace
}  // namespace velmorant::torrentsync
