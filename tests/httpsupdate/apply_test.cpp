/*
 * Exercises, on real files in temporary directories, how a zipped payload becomes a live
 * installation. Entry names are checked, the archive is unpacked into a staging folder, the staged
 * tree is laid over the live one and compared with it, and pip then installs the requirements; the
 * last tests run the copy and pip as one step handed to a runner. The functions under test return
 * an Error that is true on failure, so ASSERT_FALSE around a call means it must succeed. Tree
 * snapshots give permission bits in decimal: 420 is 0644 and 493 is 0755.
 */
#include "httpsupdate/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "core/path.h"
#include "install/zip_fixture.h"
#include "process/helpers.h"
#include "testutil/casefold_dir.h"
#include "testutil/eventually.h"
#include "testutil/tempdir.h"
#include "testutil/tree.h"

namespace velmorant::httpsupdate {
namespace {

using test::treeSnapshot;
using test::zipDir;
using test::zipFile;
using ::testing::HasSubstr;

// Sets the umask for one scope. The umask belongs to the whole process, so it must be put back,
// also when a failed ASSERT returns early, or later tests would create files with other modes.
class ScopedUmask {
 public:
  // umask() returns the previous mask as it sets the new one, which is the only value the
  // destructor needs.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Writes a file with exactly the given mode, creating its parent folders. The chmod is needed
// because the umask may trim the mode at creation and an existing file keeps its old one. A failed
// ASSERT here returns from this helper only; the calling test goes on.
void put(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_FALSE(mkdirAll(dirName(path)));
  ASSERT_FALSE(writeFile(path, data, mode));
  ::chmod(path.c_str(), mode);
}

// An unreadable file yields a marker text instead of an error, so a comparison fails with a
// readable message and a missing file is not mistaken for an empty one.
std::string contents(const std::string& path) { return readFile(path).valueOr("<missing>"); }

// ---- entry names ------------------------------------------------------------

TEST(SanitizePayloadEntryName, AcceptsOnlyTheTwoRootsAndPlainSegments) {
  // A row with an empty error expects success. If its wanted name is empty too, the name was blank
  // and the entry is one to skip, which is different from a rejected one.
  struct Case {
    std::string name;
    std::string want;
    // The full message is compared. It shows the root quoted and escaped but the entry name raw,
    // so a single backslash in the name appears doubled in the first place and single in the
    // second.
    std::string error;
  } cases[] = {
      {"WEBSERVER/app.py", "WEBSERVER/app.py", ""},
      {"WEBSERVER/", "WEBSERVER", ""},
      {"WEBSERVER", "WEBSERVER", ""},
      {"WEBSERVER//static///a.js", "WEBSERVER/static/a.js", ""},
      {"browser_extension_submitter/manifest.json", "browser_extension_submitter/manifest.json",
       ""},
      {"", "", ""},
      {"  \t", "", ""},
      {"WEBSERVER/app/../x", "", "invalid zip entry: WEBSERVER/app/../x"},
      {"WEBSERVER/./x", "", "invalid zip entry: WEBSERVER/./x"},
      {"WEBSERVER/..", "", "invalid zip entry: WEBSERVER/.."},
      {"/WEBSERVER/x", "", "invalid client payload root \"\" in zip entry: /WEBSERVER/x"},
      {"webserver/x", "", "invalid client payload root \"webserver\" in zip entry: webserver/x"},
      {"Other/x", "", "invalid client payload root \"Other\" in zip entry: Other/x"},
      {"WEBSERVER\\x", "",
       "invalid client payload root \"WEBSERVER\\\\x\" in zip entry: WEBSERVER\\x"},
      {"../WEBSERVER/x", "", "invalid client payload root \"..\" in zip entry: ../WEBSERVER/x"},
      {" WEBSERVER/x", "", "invalid client payload root \" WEBSERVER\" in zip entry:  WEBSERVER/x"},
      {"velmorant_developer_extension/a", "",
       "invalid client payload root \"velmorant_developer_extension\" in zip entry: "
       "velmorant_developer_extension/a"},
  };
  for (const auto& c : cases) {
    // Blank names are accepted as empty, yet a leading space before a real root is not trimmed
    // away: " WEBSERVER/x" is rejected because its first segment is not exactly one of the two
    // roots.
    auto got = sanitizePayloadEntryName(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().str();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// ---- unpacking ---------------------------------------------------------------

class ExtractPayload : public ::testing::Test {
 protected:
  std::string archive() const { return tmp.path("payload.zip"); }
  std::string staging() const { return tmp.path("staging"); }
  // Takes a path as the sanitized entry name gives it, root folder included, since both roots are
  // unpacked side by side under staging.
  std::string at(std::string_view rel) const { return joinPath(staging(), rel); }
  test::TempDir tmp;
};

// The entry stored with 04755 must come out as 0644, without its execute and setuid bits.
// "WEBSERVER//app.py" collapses to the same path as the entry before it, so the later content
// "new" wins. The blank name leaves nothing, while a folder entry without files is still created.
TEST_F(ExtractPayload, UnpacksBothRootsWithoutTheArchivesPermissionBits) {
  // The expected modes hold only under a known mask: 022 turns 0666 into 0644 and 0777 into 0755.
  ScopedUmask mask(022);
  ASSERT_TRUE(test::writeZip(
      archive(),
      {zipDir("WEBSERVER/"), zipFile("WEBSERVER/run.sh", "#!/bin/sh", 04755),
       zipDir("WEBSERVER/empty/"), zipFile("browser_extension_submitter/manifest.json", "{}"),
       zipFile("WEBSERVER/app.py", "old"), zipFile("WEBSERVER//app.py", "new"),
       zipFile("  ", "skipped")}));
  ASSERT_FALSE(extractPayload(archive(), staging()));
  EXPECT_EQ(treeSnapshot(staging()),
            (std::map<std::string, std::string>{
                {"WEBSERVER", "dir 493"},
                {"WEBSERVER/app.py", "file 420 new"},
                {"WEBSERVER/empty", "dir 493"},
                {"WEBSERVER/run.sh", "file 420 #!/bin/sh"},
                {"browser_extension_submitter", "dir 493"},
                {"browser_extension_submitter/manifest.json", "file 420 {}"},
            }));
}

// The archive needs "a" first as a file and then as a folder. The later entry wins, so the file's
// content is given up rather than the unpacking failing.
TEST_F(ExtractPayload, AFileIsReplacedByADirectoryALaterEntryNeeds) {
  ASSERT_TRUE(test::writeZip(archive(),
                             {zipFile("WEBSERVER/a", "file"), zipFile("WEBSERVER/a/b", "deep")}));
  ASSERT_FALSE(extractPayload(archive(), staging()));
  EXPECT_EQ(contents(at("WEBSERVER/a/b")), "deep");
}

// Entries are judged as they are reached, not all in advance: what came before the bad name stays
// in staging, and nothing after it is written. A failed unpacking therefore leaves a partial tree
// that must not be applied.
TEST_F(ExtractPayload, ABadNameStopsTheUnpackingThere) {
  ASSERT_TRUE(test::writeZip(archive(),
                             {zipFile("WEBSERVER/first", "1"), zipFile("WEBSERVER/app/../x", "2"),
                              zipFile("WEBSERVER/after", "3")}));
  EXPECT_EQ(extractPayload(archive(), staging()).text(), "invalid zip entry: WEBSERVER/app/../x");
  EXPECT_TRUE(pathExists(at("WEBSERVER/first")));
  EXPECT_FALSE(pathExists(at("WEBSERVER/after")));
  EXPECT_FALSE(pathExists(tmp.path("x")));
}

TEST_F(ExtractPayload, ADamagedEntryLeavesNoFileBehind) {
  ASSERT_TRUE(test::writeZip(archive(), {zipFile("WEBSERVER/ok", "fine"),
                                         zipFile("WEBSERVER/bad", "MARKER-DATA-MARKER")}));
  auto bytes = *readFile(archive());
  // Flipping bit 0x20 turns the 'M' into 'm' and leaves the length alone, so only the checksum can
  // reveal the damage. The search relies on the member's data standing verbatim in the archive.
  bytes[bytes.find("MARKER-DATA")] ^= 0x20;
  ASSERT_FALSE(writeFile(archive(), bytes));
  EXPECT_EQ(extractPayload(archive(), staging()).text(), "zip: checksum error");
  EXPECT_EQ(contents(at("WEBSERVER/ok")), "fine");
  // The content is known to be bad only once it has been read to its end, so a file already begun
  // must be gone when the error is returned.
  EXPECT_FALSE(pathExists(at("WEBSERVER/bad")));
}

// Uses enough entries of different sizes, 3000 to 23099 bytes, that work done in parallel or out
// of order would show. The error of one damaged entry must still surface, and the entries before
// it must be complete.
TEST_F(ExtractPayload, ManyEntriesArriveWholeAndADamagedOneIsReported) {
  std::vector<test::ZipMember> members;
  for (int i = 0; i < 200; ++i) {
    members.push_back(zipFile(velmorant::format("WEBSERVER/d%d/f%03d", i % 9, i),
                              std::string(3000 + i * 101, static_cast<char>('a' + i % 26))));
  }
  // Member 120 lies in folder d3, because 120 % 9 is 3; the path checked below depends on that.
  members[120].data = "MARKER-DATA-MARKER";
  ASSERT_TRUE(test::writeZip(archive(), members));
  auto bytes = *readFile(archive());
  bytes[bytes.find("MARKER-DATA")] ^= 0x20;
  ASSERT_FALSE(writeFile(archive(), bytes));
  EXPECT_EQ(extractPayload(archive(), staging()).text(), "zip: checksum error");
  EXPECT_FALSE(pathExists(at("WEBSERVER/d3/f120")));
  // Only the entries ahead of the damaged one are promised. Nothing is asserted about the 79 after
  // it, which may or may not have been written.
  for (int i = 0; i < 120; ++i) {
    EXPECT_EQ(contents(at(members[i].name)), members[i].data) << members[i].name;
  }

  members[120].data = "fine now";
  ASSERT_TRUE(test::writeZip(archive(), members));
  // Staging is emptied first, so that files left by the failed run cannot stand in for ones the
  // second run should have written.
  ASSERT_FALSE(removeAll(staging()));
  ASSERT_FALSE(extractPayload(archive(), staging()));
  for (const auto& m : members) EXPECT_EQ(contents(at(m.name)), m.data) << m.name;
}

// Were the entry made a real link to /etc, the next one would be written outside staging. As a
// plain file holding "/etc" it is simply replaced by the folder that "link/passwd" needs, and
// reading back "x" shows that no link was followed.
TEST_F(ExtractPayload, ALinkEntryBecomesAPlainFileHoldingItsText) {
  ASSERT_TRUE(test::writeZip(archive(), {{"WEBSERVER/link", "/etc", S_IFLNK | 0777},
                                         zipFile("WEBSERVER/link/passwd", "x")}));
  ASSERT_FALSE(extractPayload(archive(), staging()));
  EXPECT_EQ(contents(at("WEBSERVER/link/passwd")), "x");
}

TEST(ExtractPayloadIgnoringCase, NamesThatDifferOnlyInCaseAreOneFileAndTheLaterWins) {
  test::CaseInsensitiveDir volume;
  VELMORANT_REQUIRE_CASE_INSENSITIVE_DIR(volume);
  test::TempDir tmp;
  const std::string archive = tmp.path("payload.zip");
  const std::string staging = volume.path("staging");
  // The earlier entry is large and the later small: written at once by two
  // threads, the earlier would land last.
  std::vector<test::ZipMember> members = {
      zipFile("WEBSERVER/Static/App.js", std::string(8 << 20, 'e')),
      zipFile("WEBSERVER/static/app.js", "later"),
      zipFile("WEBSERVER/Data", "a file the later entries need as a folder"),
      zipFile("WEBSERVER/data/db.sqlite", "db"),
  };
  // Forty names with no clash, placed after the clashing ones, check that settling the clashes
  // loses no other entry.
  for (int i = 0; i < 40; ++i) {
    members.push_back(zipFile(format("WEBSERVER/lib/m%02d.py", i), std::string(2000 + i, 'm')));
  }
  ASSERT_TRUE(test::writeZip(archive, members));

  ASSERT_FALSE(extractPayload(archive, staging));
  EXPECT_EQ(contents(joinPath(staging, "WEBSERVER/static/app.js")), "later");
  EXPECT_EQ(contents(joinPath(staging, "WEBSERVER/DATA/DB.SQLITE")), "db");
  // The folder holds one file, spelled as the first entry spelled it, though its content is the
  // later entry's.
  EXPECT_EQ(*listDirectory(joinPath(staging, "WEBSERVER/static")),
            std::vector<std::string>{"App.js"});
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(contents(joinPath(staging, format("WEBSERVER/lib/m%02d.py", i))),
              std::string(2000 + i, 'm'));
  }
}

TEST_F(ExtractPayload, AMissingArchiveIsTheReadersError) {
  EXPECT_EQ(extractPayload(tmp.path("none.zip"), staging()).text(),
            "open " + tmp.path("none.zip") + ": no such file or directory");
}

// ---- directories -----------------------------------------------------------

TEST(RequireDirectory, NamesTheLabelAndThePath) {
  test::TempDir tmp;
  put(tmp.path("file"), "x");
  EXPECT_FALSE(requireDirectory(tmp.root(), kWebserverRootLabel));
  EXPECT_EQ(requireDirectory(tmp.path("none"), kWebserverRootLabel).text(),
            "WEBSERVER payload root missing: " + tmp.path("none"));
  // A file at the path gets its own message, distinct from that of a missing path, and the label
  // given by the caller tells the two payload roots apart.
  EXPECT_EQ(requireDirectory(tmp.path("file"), kExtensionRootLabel).text(),
            "browser_extension_submitter payload root is not a directory: " + tmp.path("file"));
}

// The base marks the limit of what may be deleted. Below it a file or link in the way is removed;
// above it such an obstacle makes the call fail.
TEST(EnsureDirectory, ClearsWhatStandsInTheWayOnlyInsideItsBase) {
  test::TempDir tmp;
  const std::string base = tmp.path("base");
  put(joinPath(base, "a"), "file where a directory must go");
  put(tmp.path("outside/secret"), "keep");
  ASSERT_FALSE(mkdirAll(joinPath(base, "b")));
  ASSERT_EQ(::symlink(tmp.path("outside").c_str(), joinPath(base, "b/link").c_str()), 0);

  ASSERT_FALSE(ensureDirectory(joinPath(base, "a/x/y"), base));
  EXPECT_TRUE(isDirectory(joinPath(base, "a/x/y")));
  // A link below the base is replaced, never followed.
  ASSERT_FALSE(ensureDirectory(joinPath(base, "b/link/sub"), base));
  // lstat looks at the name itself. A plain stat would follow a link and report a directory even
  // if the link were still there.
  EXPECT_TRUE(S_ISDIR(lstatPath(joinPath(base, "b/link"))->st_mode));
  EXPECT_EQ(treeSnapshot(tmp.path("outside")),
            (std::map<std::string, std::string>{{"secret", "file 420 keep"}}));

  // Above the base nothing is deleted: the file stays and the call fails.
  put(tmp.path("file"), "user data");
  // Here the obstacle is "file", the parent of the base, so creating "file/base/dir" cannot
  // succeed without deleting something outside the base.
  const std::string under = tmp.path("file/base/dir");
  EXPECT_THAT(ensureDirectory(under, tmp.path("file/base")).text(), HasSubstr("not a directory"));
  EXPECT_EQ(contents(tmp.path("file")), "user data");
}

// Without a base the path itself may still be cleared. The empty path and "." name nothing to
// create, so both count as success.
TEST(EnsureDirectory, ReplacesAFileAtThePathItself) {
  test::TempDir tmp;
  put(tmp.path("d"), "x");
  ASSERT_FALSE(ensureDirectory(tmp.path("d")));
  EXPECT_TRUE(isDirectory(tmp.path("d")));
  EXPECT_FALSE(ensureDirectory(""));
  EXPECT_FALSE(ensureDirectory("."));
}

// ---- overlay copy and verification ------------------------------------------

class Overlay : public ::testing::Test {
 protected:
  std::string src(std::string_view rel = "") const { return joinPath(tmp.path("src"), rel); }
  std::string live(std::string_view rel = "") const { return joinPath(tmp.path("live"), rel); }
  // Copies and then verifies with the record that the copy filled, returning the first error.
  // Verification can succeed only after the copy, since the record is empty before it.
  Error copyAndVerify(bool keepUserFiles = false) {
    CopiedPayload record;
    if (Error e = copyPayload(src(), live(), {.keepUserFiles = keepUserFiles, .record = &record})) {
      return e;
    }
    return verifyCopiedPayload(src(), live(), &record);
  }
  test::TempDir tmp;
};

// An overlay adds and replaces but does not delete: the user's data and the virtual environment
// survive. Unlike the unpacking, the copy carries over the source's execute bit, so run.sh arrives
// as 0755. Folders arise only as parents of copied files, so "empty/nested" is absent from the
// result.
TEST_F(Overlay, KeepsLocalFilesReplacesChangedOnesAndCreatesNoEmptyFolders) {
  ScopedUmask mask(022);
  put(src("app.py"), "new app");
  put(src("run.sh"), "#!/bin/sh", 0755);
  put(src("static/css/site.css"), "css");
  ASSERT_FALSE(mkdirAll(src("empty/nested")));
  put(live("app.py"), "locally edited");
  put(live("data/user.db"), "user data");
  put(live(".venv/bin/python"), "venv", 0755);

  ASSERT_FALSE(copyAndVerify());
  EXPECT_EQ(treeSnapshot(live()), (std::map<std::string, std::string>{
                                      {".venv", "dir 493"},
                                      {".venv/bin", "dir 493"},
                                      {".venv/bin/python", "file 493 venv"},
                                      {"app.py", "file 420 new app"},
                                      {"data", "dir 493"},
                                      {"data/user.db", "file 420 user data"},
                                      {"run.sh", "file 493 #!/bin/sh"},
                                      {"static", "dir 493"},
                                      {"static/css", "dir 493"},
                                      {"static/css/site.css", "file 420 css"},
                                  }));
}

TEST_F(Overlay, AFileWhereAFolderMustGoIsReplaced) {
  put(src("static/app.js"), "js");
  put(live("static"), "a file in the way");
  ASSERT_FALSE(copyAndVerify());
  EXPECT_EQ(contents(live("static/app.js")), "js");
}

// Covers a link to a file, a link to a folder on the way to a file, and a link under a name that
// looks temporary. Writing through one of them would change the outside tree, which is why it is
// recorded before the copy and compared after it.
TEST_F(Overlay, LinksInTheLiveTreeAreReplacedNeverFollowed) {
  put(src("config.py"), "payload config");
  put(src("lib/mod.py"), "payload module");
  put(tmp.path("outside/config.py"), "someone else's file");
  put(tmp.path("outside/lib/other.py"), "someone else's module");
  ASSERT_FALSE(mkdirAll(live()));
  ASSERT_EQ(::symlink(tmp.path("outside/config.py").c_str(), live("config.py").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path("outside/lib").c_str(), live("lib").c_str()), 0);
  // A leftover temporary name that is a link must not be written through either.
  ASSERT_EQ(::symlink(tmp.path("outside/config.py").c_str(), live("lib.tmp").c_str()), 0);
  put(src("lib.tmp"), "not a temporary file");

  const auto outside = treeSnapshot(tmp.path("outside"));
  ASSERT_FALSE(copyAndVerify());
  EXPECT_EQ(treeSnapshot(tmp.path("outside")), outside);
  EXPECT_EQ(treeSnapshot(live()), (std::map<std::string, std::string>{
                                      {"config.py", "file 420 payload config"},
                                      {"lib", "dir 493"},
                                      {"lib.tmp", "file 420 not a temporary file"},
                                      {"lib/mod.py", "file 420 payload module"},
                                  }));
}

// With keepUserFiles, an existing webserver.json and existing files under tiles win over the
// payload, while the rest is copied as usual. A user's file where the payload has a folder also
// wins, so blocked/c.png is not delivered.
TEST_F(Overlay, TheUsersSettingsAndTilesStayWhenTheyExist) {
  put(src("webserver.json"), "{\"port\": 1}");
  put(src("tiles/a.png"), "payload a");
  put(src("tiles/new/b.png"), "payload b");
  put(src("tiles/blocked/c.png"), "payload c");
  put(src("app.py"), "app");
  put(live("webserver.json"), "{\"port\": 7332}");
  put(live("tiles/a.png"), "user a");
  put(live("tiles/blocked"), "user file where the payload has a folder");

  // Verification must pass although several targets differ from the payload on purpose: files kept
  // for the user are not copy errors.
  ASSERT_FALSE(copyAndVerify(true));
  EXPECT_EQ(contents(live("webserver.json")), "{\"port\": 7332}");
  EXPECT_EQ(contents(live("tiles/a.png")), "user a");
  EXPECT_EQ(contents(live("tiles/new/b.png")), "payload b");
  EXPECT_EQ(contents(live("tiles/blocked")), "user file where the payload has a folder");
  EXPECT_EQ(contents(live("app.py")), "app");

  // Without the user's files in place, the payload's defaults arrive.
  ASSERT_FALSE(removeAll(live()));
  ASSERT_FALSE(copyAndVerify(true));
  EXPECT_EQ(contents(live("webserver.json")), "{\"port\": 1}");
  EXPECT_EQ(contents(live("tiles/a.png")), "payload a");
}

TEST_F(Overlay, APayloadsOwnNamesNeverServeAsTemporaryFiles) {
  // Names a publisher may well ship: files beside others of the same name
  // with ".tmp" added, and one such name a folder the previous version left.
  for (int i = 0; i < 100; ++i) {
    put(src(format("f%03d", i)), std::string(20000, static_cast<char>('a' + i % 26)));
    // The two files of a pair differ in both length and letter case, so one written over or mixed
    // into the other would show in the snapshot.
    put(src(format("f%03d.tmp", i)), std::string(30000 + i, static_cast<char>('A' + i % 26)));
  }
  put(src("app.py"), "app");
  // Here the name "app.py" plus ".tmp" is a folder in the source and in the live tree, so a
  // temporary file of that name for app.py could not be created without harming it.
  put(src("app.py.tmp/inner.py"), "inner");
  put(live("app.py.tmp/inner.py"), "the previous version's inner");

  ASSERT_FALSE(copyAndVerify());
  // Every file whole, and no temporary file left.
  EXPECT_EQ(treeSnapshot(live()), treeSnapshot(src()));
}

// The record lists the copied files by relative path in walk order. Verification also works
// without it, from the two trees alone, and then reports a vanished target with the error of
// opening it.
TEST_F(Overlay, VerificationFindsATargetThatDiffersFromWhatWasCopied) {
  put(src("a.txt"), "aaaa");
  put(src("sub/b.txt"), "bbbb");
  CopiedPayload record;
  ASSERT_FALSE(copyPayload(src(), live(), {.record = &record}));
  ASSERT_EQ(record.files.size(), 2u);
  EXPECT_EQ(record.files[0].rel, "a.txt");
  EXPECT_EQ(record.files[1].rel, "sub/b.txt");

  put(live("sub/b.txt"), "tampered");
  EXPECT_EQ(verifyCopiedPayload(src(), live(), &record).text(),
            "payload copy verification failed: sub/b.txt");
  EXPECT_EQ(verifyCopiedPayload(src(), live()).text(),
            "payload copy verification failed: sub/b.txt");
  ASSERT_FALSE(removePath(live("a.txt")));
  EXPECT_EQ(verifyCopiedPayload(src(), live()).text(),
            "open " + live("a.txt") + ": no such file or directory");
}

TEST_F(Overlay, AnUnreadableSourceEndsTheCopyWithItsError) {
  // Permission bits do not stop root, so the mode 0 file below would be read and no error would
  // arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  put(src("a"), "a");
  put(src("b"), "b", 0);
  EXPECT_EQ(copyPayload(src(), live()).text(), "open " + src("b") + ": permission denied");
}

TEST_F(Overlay, ManyFilesArriveWholeInWalkOrder) {
  // Files are created in the order d0/f000, d1/f001, while a sorted walk visits d0/f000, d0/f007.
  // The sorted record at the end thus cannot be a by-product of creation order.
  for (int i = 0; i < 300; ++i) {
    put(src(velmorant::format("d%d/f%03d", i % 7, i)),
        std::string(1000 + i * 37, static_cast<char>('a' + i % 26)));
  }
  CopiedPayload record;
  ASSERT_FALSE(copyPayload(src(), live(), {.record = &record}));
  ASSERT_FALSE(verifyCopiedPayload(src(), live(), &record));
  ASSERT_FALSE(verifyCopiedPayload(src(), live()));
  EXPECT_EQ(treeSnapshot(live()), treeSnapshot(src()));
  ASSERT_EQ(record.files.size(), 300u);
  EXPECT_TRUE(std::is_sorted(record.files.begin(), record.files.end(),
                             [](const auto& a, const auto& b) { return a.rel < b.rel; }));
}

// The live folder on a volume that ignores letter case.
class OverlayIgnoringCase : public ::testing::Test {
 protected:
  std::string src(std::string_view rel = "") const { return joinPath(tmp.path("src"), rel); }
  // Only the live side lies on the case-ignoring volume; the source stays in the ordinary
  // temporary directory, so its names can differ in case alone.
  std::string live(std::string_view rel = "") const {
    return joinPath(volume.path("live"), rel);
  }
  Error copyAndVerify(bool keepUserFiles) {
    CopiedPayload record;
    if (Error e = copyPayload(src(), live(), {.keepUserFiles = keepUserFiles, .record = &record})) {
      return e;
    }
    return verifyCopiedPayload(src(), live(), &record);
  }
  test::TempDir tmp;
  test::CaseInsensitiveDir volume;
};

// Deciding what belongs to the user must ignore case as the volume does. Compared exactly,
// "WebServer.JSON" would look like a new file and then overwrite the user's webserver.json.
TEST_F(OverlayIgnoringCase, TheUsersSettingsAndTilesStayUnderAnyCaseOfTheirNames) {
  VELMORANT_REQUIRE_CASE_INSENSITIVE_DIR(volume);
  put(src("WebServer.JSON"), "{\"port\": 1}");
  put(src("TILES/a.png"), "payload a");
  put(src("Tiles/new.png"), "payload new");
  put(src("app.py"), "app");
  put(live("webserver.json"), "{\"port\": 7332}");
  put(live("tiles/a.png"), "user a");

  ASSERT_FALSE(copyAndVerify(true));
  EXPECT_EQ(contents(live("webserver.json")), "{\"port\": 7332}");
  EXPECT_EQ(contents(live("tiles/a.png")), "user a");
  EXPECT_EQ(contents(live("tiles/new.png")), "payload new");
  EXPECT_EQ(contents(live("app.py")), "app");
  // The user's spellings remain, and the source folders "TILES" and "Tiles" both end up in the
  // existing "tiles".
  EXPECT_EQ(*listDirectory(live()), (std::vector<std::string>{"app.py", "tiles", "webserver.json"}));
}

TEST_F(OverlayIgnoringCase, SourceNamesThatDifferOnlyInCaseAreOneFileAndTheLaterWins) {
  VELMORANT_REQUIRE_CASE_INSENSITIVE_DIR(volume);
  // Staged on a volume that tells case apart, laid over one that does not.
  put(src("README.md"), std::string(4 << 20, 'r'));
  // Upper case sorts before lower case in byte order, so README.md is walked first and Readme.md
  // must win. The 4 MiB of the first would make it finish last if both were written at once.
  put(src("Readme.md"), "later in walk order");
  put(src("Lib/a.py"), "a");
  put(src("lib/b.py"), "b");
  put(live("readme.md"), "previous");

  ASSERT_FALSE(copyAndVerify(false));
  EXPECT_EQ(contents(live("README.MD")), "later in walk order");
  EXPECT_EQ(contents(live("lib/a.py")), "a");
  EXPECT_EQ(contents(live("LIB/b.py")), "b");
  // Two names are left: one readme file and one lib folder, which holds the files of both "Lib"
  // and "lib".
  EXPECT_EQ(listDirectory(live())->size(), 2u);
}

// Unlike the overlay, this replacement removes what the source lacks, such as extra.js. A target
// that does not exist yet is created.
TEST(ReplaceDirectoryPayload, LeavesExactlyTheSource) {
  test::TempDir tmp;
  put(tmp.path("src/manifest.json"), "{}");
  put(tmp.path("live/manifest.json"), "old");
  put(tmp.path("live/extra.js"), "extra");
  ASSERT_FALSE(replaceDirectoryPayload(tmp.path("src"), tmp.path("live")));
  EXPECT_EQ(treeSnapshot(tmp.path("live")), treeSnapshot(tmp.path("src")));
  ASSERT_FALSE(replaceDirectoryPayload(tmp.path("src"), tmp.path("fresh")));
  EXPECT_EQ(treeSnapshot(tmp.path("fresh")), treeSnapshot(tmp.path("src")));
}

// ---- requirements ------------------------------------------------------------

class Requirements : public ::testing::Test {
 protected:
  std::string web() const { return tmp.path("root/WEBSERVER"); }
  // A stand-in interpreter: the script receives pip's arguments.
  void fakePython(const std::string& script) {
    // The mode must include execute permission, as the script is started directly in place of a
    // real interpreter.
    put(joinPath(web(), ".venv/bin/python"), "#!/bin/sh\n" + script, 0755);
  }
  test::TempDir tmp;
  StringWriter out;
  // The logger wants shared ownership, but the writer is a member of the fixture, so the deleter
  // does nothing. The writer is declared first because members are destroyed in reverse order and
  // it must outlive the logger.
  Logger log{std::shared_ptr<Writer>(&out, [](Writer*) {})};
};

// The requirements file is checked before the interpreter, so its error comes first when both are
// missing. A folder of that name counts as missing too, while an empty file is enough to get past
// the check.
TEST_F(Requirements, FindsTheFileAndTheInterpreterFirst) {
  const std::string req = joinPath(web(), "requirements.txt");
  EXPECT_EQ(installPythonRequirements({}, tmp.path("root"), web(), &log).text(),
            "requirements.txt is required after webserver payload apply: " + req);
  ASSERT_FALSE(mkdirAll(req));
  EXPECT_EQ(installPythonRequirements({}, tmp.path("root"), web(), &log).text(),
            "requirements.txt is required after webserver payload apply: " + req);
  ASSERT_FALSE(removePath(req));
  put(req, "");
  EXPECT_EQ(installPythonRequirements({}, tmp.path("root"), web(), &log).text(),
            "webserver python executable not found for requirements install");

  // The install root's interpreter serves when the directory has none.
  put(tmp.path("root/WEBSERVER/.venv/bin/python"), "", 0755);
  EXPECT_EQ(*resolveWebserverPython(tmp.path("root"), tmp.path("elsewhere")),
            tmp.path("root/WEBSERVER/.venv/bin/python"));
}

// The script writes args.txt by a relative name, so finding it in the web folder proves the
// working directory. Of the 10000 characters printed, the error keeps 1200 and the log 4000, each
// followed by a truncation mark.
TEST_F(Requirements, RunsPipInTheDirectoryAndCutsLongOutput) {
  put(joinPath(web(), "requirements.txt"), "");
  fakePython("echo \"$@\" > args.txt; head -c 10000 /dev/zero | tr '\\0' x; exit 3\n");
  Error e = installPythonRequirements({}, tmp.path("root"), web(), &log);
  EXPECT_EQ(contents(joinPath(web(), "args.txt")),
            "-m pip install -r " + joinPath(web(), "requirements.txt") + "\n");
  EXPECT_EQ(e.text(), "pip install requirements failed: exit status 3: " + std::string(1200, 'x') +
                          "...(truncated)");
  EXPECT_THAT(out.str(), HasSubstr("httpsupdate: pip install requirements output: " +
                                   std::string(4000, 'x') + "...(truncated)\n"));

  // A successful run is logged as well, with the spaces around the output trimmed.
  fakePython("echo '  done  '\n");
  EXPECT_FALSE(installPythonRequirements({}, tmp.path("root"), web(), &log));
  EXPECT_THAT(out.str(), HasSubstr("httpsupdate: pip install requirements output: done\n"));
}

TEST_F(Requirements, CancellationKillsPip) {
  put(joinPath(web(), "requirements.txt"), "");
  // exec replaces the shell with sleep, so the process that is killed is the sleeping one itself
  // and no child is left behind.
  fakePython("exec sleep 60\n");
  Context ctx = Context::background().child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error e = installPythonRequirements(ctx, tmp.path("root"), web(), nullptr);
  canceller.join();
  // The limit lies far below the script's 60 seconds, so a call that merely waited for the sleep
  // to end would fail, while a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_THAT(e.text(), HasSubstr("pip install requirements failed: "));
}

// A build step that pip started holds the output pipe and ignores SIGTERM:
// the cancellation ends it too, so the daemon's shutdown is not held up.
TEST_F(Requirements, CancellationEndsPipWithTheStepsItStarted) {
  put(joinPath(web(), "requirements.txt"), "");
  // The ignored TERM is inherited by the sleep, so only a harder signal ends it. The process id is
  // written under another name and then moved, so step.pid appears only when complete, and wait
  // keeps the shell alive as the parent.
  fakePython("trap '' TERM; sleep 600 & echo $! > step.tmp; mv step.tmp step.pid; wait\n");
  const std::string pidFile = joinPath(web(), "step.pid");
  Context ctx = Context::background().child();
  // Both flags are shared between the test and the cancelling thread, hence atomic.
  std::atomic<bool> returned{false};
  std::atomic<bool> rescued{false};
  std::thread canceller([&] {
    if (!test::eventually([&] { return pathExists(pidFile); })) return;
    ctx.cancel();
    // Unblocks a call that would otherwise wait for the step for ten minutes.
    if (!test::eventually([&] { return returned.load(); }, std::chrono::seconds(20))) {
      // Remembers that the call returned only with help; without this flag the rescue would make a
      // hanging call look like a success.
      rescued = true;
      ::kill(std::stoi(contents(pidFile)), SIGKILL);
    }
  });
  Error e = installPythonRequirements(ctx, tmp.path("root"), web(), nullptr);
  // Must be set before the join, as the other thread polls it and would otherwise wait out its 20
  // seconds and count a timely return as a rescue.
  returned = true;
  canceller.join();
  EXPECT_FALSE(rescued) << "the call waited for pip's build step after the cancellation";
  ASSERT_TRUE(pathExists(pidFile));
  const pid_t step = std::stoi(contents(pidFile));
  EXPECT_FALSE(test::aliveAndNotZombie(step)) << "pip's build step outlived the cancellation";
  // The message shows that pip's shell, which ignored SIGTERM, was ended by SIGKILL.
  EXPECT_THAT(e.text(), HasSubstr("pip install requirements failed: signal: killed"));
}

TEST(ApplyPayloadWithStoppedWebserver, RunsTheWholeStepThroughTheRunner) {
  test::TempDir tmp;
  put(tmp.path("staged/app.py"), "new");
  put(tmp.path("staged/webserver.json"), "{}");
  put(tmp.path("staged/requirements.txt"), "");
  put(tmp.path("root/WEBSERVER/webserver.json"), "{\"port\": 9}");
  // Leaves a trace in its working directory, which shows both that pip was started and that it ran
  // in the web folder.
  put(tmp.path("root/WEBSERVER/.venv/bin/python"), "#!/bin/sh\ntouch pip-ran\n", 0755);
  int runs = 0;
  // The runner decides when the action runs and passes its result back. The check before action()
  // proves that copying is part of the action and does not happen earlier.
  MaintenanceRunner runner = [&](MaintenanceAction action) {
    ++runs;
    EXPECT_FALSE(pathExists(tmp.path("root/WEBSERVER/app.py")));  // nothing before the action
    return action();
  };
  ASSERT_FALSE(applyPayloadWithStoppedWebserver(tmp.path("staged"), tmp.path("root/WEBSERVER"), {},
                                                tmp.path("root"), nullptr, runner));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(contents(tmp.path("root/WEBSERVER/app.py")), "new");
  // The staged webserver.json is "{}", so the old port shows that this step copies with the user's
  // files kept.
  EXPECT_EQ(contents(tmp.path("root/WEBSERVER/webserver.json")), "{\"port\": 9}");
  EXPECT_TRUE(pathExists(tmp.path("root/WEBSERVER/pip-ran")));

  // A runner's failure (the daemon stopping) is the result.
  MaintenanceRunner stopping = [](MaintenanceAction) { return canceledError(); };
  EXPECT_EQ(applyPayloadWithStoppedWebserver(tmp.path("staged"), tmp.path("root/WEBSERVER"), {},
                                             tmp.path("root"), nullptr, stopping)
                .text(),
            "context canceled");
}

// The daemon stopping while the step waited for the web application to stop:
// the step ends at once, with nothing copied and no pip, and the version is
// applied whole by the next attempt.
TEST(ApplyPayloadWithStoppedWebserver, AStepCancelledBeforeItRunsCopiesNothing) {
  test::TempDir tmp;
  for (int i = 0; i < 50; ++i) put(tmp.path(format("staged/static/f%d.js", i)), "new");
  put(tmp.path("staged/app.py"), "new");
  put(tmp.path("staged/requirements.txt"), "");
  put(tmp.path("root/WEBSERVER/app.py"), "old");
  put(tmp.path("root/WEBSERVER/.venv/bin/python"), "#!/bin/sh\ntouch pip-ran\n", 0755);
  Context ctx = Context::background().child();
  MaintenanceRunner runner = [&](MaintenanceAction action) {
    // The cancellation falls between the start of the step and its action, so the action itself
    // must look at the context before it copies the first file.
    ctx.cancel();
    return action();
  };
  EXPECT_EQ(applyPayloadWithStoppedWebserver(tmp.path("staged"), tmp.path("root/WEBSERVER"), ctx,
                                             tmp.path("root"), nullptr, runner)
                .text(),
            "context canceled");
  // The old app.py, the absent static folder and the absent pip trace together show that neither
  // half of the step ran, so no mix of two versions is left.
  EXPECT_EQ(contents(tmp.path("root/WEBSERVER/app.py")), "old");
  EXPECT_FALSE(pathExists(tmp.path("root/WEBSERVER/static")));
  EXPECT_FALSE(pathExists(tmp.path("root/WEBSERVER/pip-ran")));
}

}  // namespace
}  // namespace velmorant::httpsupdate
