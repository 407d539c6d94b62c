/*
 * Packs small zip archives in temporary directories, unpacks or installs them, and compares the
 * resulting tree, file modes and error texts with fixed expectations. The checks go from the
 * inside out: unzipArchive alone, then installPayloadArchive, which passes on the same escape and
 * checksum errors but must leave the install root untouched by them, then removeDirRetry on real
 * paths and with an injected remover. The install fixture creates the runtime directory
 * beforehand, because an install without it fails.
 */
#include "install/payload_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/files.h"
#include "core/path.h"
#include "install/unzip.h"
#include "install/zip_fixture.h"
#include "layout/paths.h"
#include "testutil/tempdir.h"
#include "testutil/tree.h"

namespace velmorant::install {
namespace {

using test::zipDir;
using test::zipFile;
using test::ZipMember;

// Sets the file mode mask for one test, so recorded permission bits can be
// compared exactly.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the previous one, so one call both applies m and saves
  // what the destructor puts back. The mask belongs to the whole process; left changed, it would
  // alter the modes of files created by later tests.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Uses lstatPath, so a symbolic link is reported as a link and not as its target. A path that
// cannot be examined gives 0, which fails S_ISREG too.
mode_t modeOf(const std::string& path) {
  auto st = lstatPath(path);
  return st ? st->st_mode : 0;
}

// Replaces the first occurrence of marker in the archive's bytes, keeping
// its length, so the member's stored CRC no longer matches.
bool damage(const std::string& archive, const std::string& marker) {
  auto bytes = readFile(archive);
  if (!bytes) return false;
  // The search runs over the raw archive, so the marker must be stored there verbatim; if
  // compression has changed it, the helper returns false. Flipping bit 0x20 then always yields a
  // different byte: 'P' (0x50) becomes 'p' (0x70).
  auto at = bytes->find(marker);
  if (at == std::string::npos) return false;
  (*bytes)[at] ^= 0x20;
  // An Error converts to true when it holds a failure, hence the negation here and the many
  // ASSERT_FALSE calls around operations that should succeed.
  return !writeFile(archive, *bytes);
}

// ---- unzipArchive --------------------------------------------------------

class UnzipArchive : public ::testing::Test {
 protected:
  std::string archive() const { return tmp.path("a.zip"); }
  // No test here creates this directory, so a successful unpack also shows that unzipArchive makes
  // the destination itself.
  std::string dest() const { return tmp.path("out"); }
  test::TempDir tmp;
};

TEST_F(UnzipArchive, UnpacksDirectoriesAndFilesInOrder) {
  std::string big(200 * 1024, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two
  // buffers: a block repeated or swapped during copying changes the content. For example, i = 36
  // gives 252 % 251 = 1.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  // WEBSERVER/deep/er/ has no directory member of its own, so big.bin lands only if the parents
  // implied by a member name are created.
  ASSERT_TRUE(
      test::writeZip(archive(), {zipDir("WEBSERVER/"), zipFile("WEBSERVER/a.txt", "alpha"),
                                 zipFile("WEBSERVER/deep/er/big.bin", big), zipDir("empty/")}));
  ASSERT_FALSE(unzipArchive(archive(), dest()));
  EXPECT_EQ(readFile(joinPath(dest(), "WEBSERVER/a.txt")).valueOr(""), "alpha");
  EXPECT_EQ(readFile(joinPath(dest(), "WEBSERVER/deep/er/big.bin")).valueOr(""), big);
  EXPECT_TRUE(isDirectory(joinPath(dest(), "empty")));
}

// Where each member name lands: the destination joined with the name and
// cleaned must stay at or under the destination.
TEST_F(UnzipArchive, MemberNamesAreConfinedToTheDestination) {
  // A trailing slash in name makes the member a directory. landsAt counts only when escapes is
  // false, because the loop leaves a refused row before reading it.
  struct Row {
    std::string name;
    bool escapes;
    std::string landsAt;  // relative to dest; "" for dest itself
  };
  // With /t/out as destination, a/../b.txt cleans to /t/out/b.txt and is accepted, while
  // a/../../evil.txt cleans to /t/evil.txt and is refused. ../out-sibling/x.txt cleans to
  // /t/out-sibling/x.txt, which a bare string comparison with the prefix /t/out would let through,
  // so the check has to end at a path separator.
  const Row rows[] = {
      {"./", false, ""},
      {"a/./b//c.txt", false, "a/b/c.txt"},
      {"a/../b.txt", false, "b.txt"},
      {"/abs/x.txt", false, "abs/x.txt"},  // joined under dest, never at /abs
      {"../evil.txt", true, ""},
      {"a/../../evil.txt", true, ""},
      {"../out-sibling/x.txt", true, ""},  // shares dest's name as a prefix
      {"../", true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh directory for each row, so a file left by one name cannot satisfy or spoil the
    // checks of the next.
    test::TempDir t;
    const std::string dst = t.path("out");
    const std::string zip = t.path("a.zip");
    bool dir = r.name.back() == '/';
    ASSERT_TRUE(test::writeZip(zip, {dir ? zipDir(r.name) : zipFile(r.name, "x")}));
    Error e = unzipArchive(zip, dst);
    if (r.escapes) {
      EXPECT_EQ(e.str(), "zip path escapes destination");
      // The destination lies one level below t.root(), so this is where both ../evil.txt and
      // a/../../evil.txt would have landed.
      EXPECT_EQ(test::treeSnapshot(t.root()).count("evil.txt"), 0u);
      EXPECT_FALSE(pathExists(t.path("out-sibling")));
      continue;
    }
    ASSERT_FALSE(e) << e.str();
    std::string at = joinPath(dst, r.landsAt);
    if (dir) {
      EXPECT_TRUE(isDirectory(at));
    } else {
      EXPECT_EQ(readFile(at).valueOr(""), "x");
    }
  }
  EXPECT_FALSE(pathExists("/abs/x.txt"));
}

TEST_F(UnzipArchive, EscapingMemberStopsAtItAndKeepsWhatCameBefore) {
  // Members are handled in archive order: first.txt is written before the bad name is met, and
  // later.txt is not reached. Nothing is rolled back, so a caller that needs all or nothing must
  // unpack into a scratch directory.
  ASSERT_TRUE(test::writeZip(archive(), {zipFile("first.txt", "1"), zipFile("../evil.txt", "e"),
                                         zipFile("later.txt", "3")}));
  EXPECT_EQ(unzipArchive(archive(), dest()).str(), "zip path escapes destination");
  EXPECT_TRUE(pathExists(joinPath(dest(), "first.txt")));
  EXPECT_FALSE(pathExists(joinPath(dest(), "later.txt")));
  EXPECT_FALSE(pathExists(tmp.path("evil.txt")));
}

TEST_F(UnzipArchive, PermissionBitsAreTheRecordedOnesMaskedTo0777) {
  // recorded is the full mode as stored in the archive, type bits included. The file should end up
  // with (recorded & 0777) & ~umask: 04755 under mask 0 gives 0755, and 0777 under mask 022 gives
  // 0755 as well.
  struct Row {
    unsigned recorded;
    mode_t umask;
    mode_t want;
  };
  const Row rows[] = {
      {S_IFREG | 0755, 0, 0755},  // an executable script stays executable
      {S_IFREG | 0600, 0, 0600},   {S_IFREG | 04755, 0, 0755},  // setuid dropped
      {S_IFREG | 02775, 0, 0775},                               // setgid dropped
      {S_IFREG | 01777, 0, 0777},                               // sticky dropped
      {S_IFREG | 0777, 022, 0755},                              // the umask still applies
  };
  for (const auto& r : rows) {
    // The trace prints the mode in decimal, so a failing 0755 row shows up as 493.
    SCOPED_TRACE(std::to_string(r.recorded & 07777));
    test::TempDir t;
    // Must be in place before the unpack, since the system applies the mask when a file is
    // created.
    ScopedUmask mask(r.umask);
    ASSERT_TRUE(test::writeZip(t.path("a.zip"), {{"bin/tool", "#!/bin/sh\n", r.recorded}}));
    ASSERT_FALSE(unzipArchive(t.path("a.zip"), t.path("out")));
    mode_t m = modeOf(t.path("out/bin/tool"));
    EXPECT_TRUE(S_ISREG(m));
    // Comparing under 07777 keeps the setuid, setgid and sticky bits in view; under 0777 a
    // leftover special bit would go unnoticed.
    EXPECT_EQ(m & 07777, r.want);
  }
}

TEST_F(UnzipArchive, DirectoriesAre0755WhateverTheArchiveRecords) {
  // With no mask at all, 0755 can only come from unzipArchive itself. Under the common mask 022 a
  // directory requested with 0777 would look the same.
  ScopedUmask mask(0);
  ASSERT_TRUE(test::writeZip(archive(), {{"d/", "", S_IFDIR | 0700}, {"e/", "", S_IFDIR | 01777}}));
  ASSERT_FALSE(unzipArchive(archive(), dest()));
  EXPECT_EQ(modeOf(joinPath(dest(), "d")) & 07777, 0755u);
  EXPECT_EQ(modeOf(joinPath(dest(), "e")) & 07777, 0755u);
}

TEST_F(UnzipArchive, SymbolicLinkMembersBecomePlainFiles) {
  ScopedUmask mask(0);
  const std::string outside = tmp.path("outside");
  ASSERT_FALSE(mkdirAll(outside));
  // A link pointing outside, then a member written "through" it.
  ASSERT_TRUE(test::writeZip(archive(), {{"WEBSERVER/link", outside, S_IFLNK | 0777},
                                         zipFile("WEBSERVER/link/planted.txt", "x")}));
  Error e = unzipArchive(archive(), dest());
  EXPECT_TRUE(e);  // the plain file cannot be a parent directory
  const std::string link = joinPath(dest(), "WEBSERVER/link");
  EXPECT_TRUE(S_ISREG(modeOf(link)));
  // The archive records 0777 for this member, yet the file gets 0644: a link's recorded permission
  // bits are not used. Its content is the target path, which is what a zip stores as the data of a
  // link.
  EXPECT_EQ(modeOf(link) & 07777, 0644u);
  EXPECT_EQ(readFile(link).valueOr(""), outside);
  EXPECT_FALSE(pathExists(joinPath(outside, "planted.txt")));
}

TEST_F(UnzipArchive, DamagedMemberFailsAndLeavesNoFile) {
  const std::string marker = "PAYLOAD-BYTES-THAT-GET-DAMAGED-0123456789";
  ASSERT_TRUE(test::writeZip(archive(), {zipFile("ok.txt", "fine"), zipFile("bad.txt", marker)}));
  ASSERT_TRUE(damage(archive(), marker));
  // A checksum can be judged only after all the member's bytes have been read, so whatever was
  // written of bad.txt by then has to be removed again. The complete ok.txt before it stays.
  EXPECT_EQ(unzipArchive(archive(), dest()).str(), "zip: checksum error");
  EXPECT_TRUE(pathExists(joinPath(dest(), "ok.txt")));
  EXPECT_FALSE(pathExists(joinPath(dest(), "bad.txt")));
}

TEST_F(UnzipArchive, UnreadableArchivesReportTheReadersError) {
  ASSERT_FALSE(writeFile(tmp.path("not.zip"), "this is not a zip archive, only some text"));
  Error missing = unzipArchive(tmp.path("missing.zip"), dest());
  EXPECT_EQ(missing.str(), "open " + tmp.path("missing.zip") + ": no such file or directory");
  // isNotExist() is what tells an absent archive from a malformed one, so the error must keep its
  // kind as well as its text.
  EXPECT_TRUE(missing.isNotExist());
  EXPECT_EQ(unzipArchive(tmp.path("not.zip"), dest()).str(), "zip: not a valid zip file");
}

// ---- installPayloadArchive -----------------------------------------------

constexpr const char* kLoopbackFirstConfig = R"({
  "host": "127.0.0.1",
  "port": 7332,
  "dashboard_path": "/webserver/",
  "gateway_base_url_string": "https://velmorant.test",
  "gateway_endpoints_list": [
    {
      "gateway_key_string": "origin",
      "gateway_name_string": "Europe / Origin",
      "gateway_region_string": "eu",
      "base_url_string": "https://velmorant.test",
      "priority_int": 100
    },
    {
      "gateway_key_string": "jakarta",
      "gateway_name_string": "Jakarta",
      "gateway_region_string": "id",
      "base_url_string": "https://jakarta.velmorant.test",
      "priority_int": 200
    },
    {
      "gateway_key_string": "moscow001",
      "gateway_name_string": "Moscow 001",
      "gateway_region_string": "ru-msk",
      "base_url_string": "https://moscow001.velmorant.test",
      "priority_int": 300
    }
  ],
  "node_name_string": "Velmorant Desktop Node",
  "media_roots": [],
  "user_name": "",
  "sync_roots": ["."],
  "torrent_ignore_file": "webserver.torrentignore",
  "torrent": {
    "enabled": false,
    "seed": false,
    "torrent_file": "webserver.torrent",
    "channel_file": "channel.json",
    "listen_port": 42069,
    "bootstrap_peers": [],
    "poll_seconds": 15,
    "no_dht": true
  },
  "updates": {
    "enabled": true,
    "channel_url_string": "https://velmorant.test/updates/velmorant-node-channel.json",
    "poll_seconds_int": 10
  },
  "daemon_updates": {
    "enabled": true,
    "channel_url_string": "https://velmorant.test/updates/velmorant-daemon-channel.json",
    "poll_seconds_int": 30
  }
}
)";

// The archive is written next to the install root, not inside it, so it does not show up in
// snapshots of root().
class InstallPayloadArchive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mkdirAll(layout::runtimeDir(root()))); }

  std::string root() const { return tmp.path("root"); }
  std::string at(std::string_view rel) const { return joinPath(root(), rel); }
  // Writes a file under the root, parents included.
  bool put(std::string_view rel, std::string_view data) const {
    return !mkdirAll(dirName(at(rel))) && !writeFile(at(rel), data);
  }

  // Writes the archive, damages it when a marker is given, and installs it with the three target
  // directories. Setup failures come back as errors with texts of their own, so a test expecting a
  // certain message cannot pass because its archive was never made.
  Error install(const std::vector<ZipMember>& members, const std::string& damagedMarker = "") {
    const std::string zip = tmp.path("payload.zip");
    if (!test::writeZip(zip, members)) return Error::New("test archive not written");
    if (!damagedMarker.empty() && !damage(zip, damagedMarker)) {
      return Error::New("test archive not damaged");
    }
    return installPayloadArchive(zip, root(), at("WEBSERVER"), at("browser_extension_submitter"),
                                 at("velmorant_developer_extension"));
  }

  // The smallest payload the tests treat as complete: both required directories, no developer
  // extension. Extra members go last, so a faulty one is met after the good ones have been
  // unpacked.
  static std::vector<ZipMember> payload(std::vector<ZipMember> extra = {}) {
    std::vector<ZipMember> m{zipDir("WEBSERVER/"), zipFile("WEBSERVER/webserver.py", "print(1)\n"),
                             zipFile("WEBSERVER/run.sh", "#!/bin/sh\n", 0755),
                             zipDir("browser_extension_submitter/"),
                             zipFile("browser_extension_submitter/manifest.json", "{}")};
    m.insert(m.end(), extra.begin(), extra.end());
    return m;
  }

  // No scratch directory is left in the runtime directory.
  void expectNoScratch() {
    auto names = listDirectory(layout::runtimeDir(root()));
    ASSERT_TRUE(names.ok());
    // With position 0, rfind can match only at the start of the name, which makes it a prefix
    // test.
    for (const auto& n : *names) EXPECT_NE(n.rfind("initial-payload-", 0), 0u) << n;
  }

  test::TempDir tmp;
};

TEST(FirstWebserverConfig, IsTheExactLoopbackDocument) {
  // Compared byte for byte, so key order, indentation and the final newline are all part of the
  // expectation.
  EXPECT_EQ(firstWebserverConfig(), kLoopbackFirstConfig);
}

TEST_F(InstallPayloadArchive, FreshRootGetsThePayloadAndTheFirstConfiguration) {
  ASSERT_FALSE(install(payload({zipFile("README.txt", "top-level extra")})));
  EXPECT_EQ(readFile(at("WEBSERVER/webserver.py")).valueOr(""), "print(1)\n");
  EXPECT_EQ(readFile(at("browser_extension_submitter/manifest.json")).valueOr(""), "{}");
  EXPECT_EQ(readFile(at("WEBSERVER/webserver.json")).valueOr(""), kLoopbackFirstConfig);
  EXPECT_EQ(modeOf(at("WEBSERVER/webserver.json")) & 0777, 0644u);
  EXPECT_EQ(modeOf(at("WEBSERVER/run.sh")) & 0111, 0111u);
  // The developer extension is optional: an archive without it installs without error, and nothing
  // is created in its place. README.txt belongs to none of the three directories and is not copied
  // to the root.
  EXPECT_FALSE(pathExists(at("velmorant_developer_extension")));
  EXPECT_FALSE(pathExists(at("README.txt")));
  expectNoScratch();
}

TEST_F(InstallPayloadArchive, PayloadsOwnConfigurationIsKept) {
  ASSERT_FALSE(install(payload({zipFile("WEBSERVER/webserver.json", R"({"port": 9000})")})));
  // The built-in first configuration is only a fallback; a webserver.json carried by the payload
  // wins.
  EXPECT_EQ(readFile(at("WEBSERVER/webserver.json")).valueOr(""), R"({"port": 9000})");
}

TEST_F(InstallPayloadArchive, ReinstallReplacesDirectoriesAndTheDeveloperExtensionOnlyWhenCarried) {
  ASSERT_TRUE(put("WEBSERVER/tiles/t.png", "tile"));
  ASSERT_TRUE(put("WEBSERVER/user-added.txt", "old"));
  ASSERT_TRUE(put("browser_extension_submitter/old.js", "old"));
  ASSERT_TRUE(put("velmorant_developer_extension/dev.js", "old dev"));

  // Directories are replaced whole, not merged, so tiles and user files missing from the payload
  // are gone. Whoever installs over a live root must save local files beforehand.
  ASSERT_FALSE(install(payload()));
  EXPECT_FALSE(pathExists(at("WEBSERVER/user-added.txt")));
  EXPECT_FALSE(pathExists(at("WEBSERVER/tiles")));
  EXPECT_FALSE(pathExists(at("browser_extension_submitter/old.js")));
  EXPECT_EQ(readFile(at("velmorant_developer_extension/dev.js")).valueOr(""), "old dev");

  ASSERT_FALSE(install(payload({zipDir("velmorant_developer_extension/"),
                                zipFile("velmorant_developer_extension/new.js", "new dev")})));
  EXPECT_FALSE(pathExists(at("velmorant_developer_extension/dev.js")));
  EXPECT_EQ(readFile(at("velmorant_developer_extension/new.js")).valueOr(""), "new dev");
  expectNoScratch();
}

// Failures before the first move leave the install root exactly as it was.
TEST_F(InstallPayloadArchive, FailuresBeforeTheMovesLeaveTheRootUnchanged) {
  const std::string marker = "DAMAGED-WEB-APPLICATION-BYTES-0123456789";
  struct Row {
    const char* what;
    std::vector<ZipMember> members;
    std::string damagedMarker;
    std::string wantError;
  };
  // The row with WEBSERVER as a file shows that presence is not enough: the name must be a
  // directory.
  const Row rows[] = {
      {"member leaving the destination", payload({zipFile("../../escaped.txt", "x")}), "",
       "zip path escapes destination"},
      {"only WEBSERVER",
       {zipDir("WEBSERVER/"), zipFile("WEBSERVER/webserver.py", "x")},
       "",
       "payload archive missing browser_extension_submitter directory"},
      {"no WEBSERVER",
       {zipDir("browser_extension_submitter/"),
        zipFile("browser_extension_submitter/m.json", "{}")},
       "",
       "payload archive missing WEBSERVER directory"},
      {"WEBSERVER is a file",
       {zipFile("WEBSERVER", "x"), zipDir("browser_extension_submitter/")},
       "",
       "payload archive missing WEBSERVER directory"},
      {"damaged member", payload({zipFile("WEBSERVER/lib.py", marker)}), marker,
       "zip: checksum error"},
  };
  ASSERT_TRUE(put("WEBSERVER/webserver.json", R"({"user": "mine"})"));
  ASSERT_TRUE(put("browser_extension_submitter/manifest.json", "old"));
  ASSERT_TRUE(put("velmorant_developer_extension/dev.js", "dev"));
  // The snapshot includes the runtime directory, so files left in a scratch directory there would
  // break the comparison too.
  const auto before = test::treeSnapshot(root());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(install(r.members, r.damagedMarker).str(), r.wantError);
    EXPECT_EQ(test::treeSnapshot(root()), before);
    // A stray file inside the root shows up in the snapshot; this looks one level above it.
    EXPECT_FALSE(pathExists(tmp.path("escaped.txt")));
  }
}

TEST_F(InstallPayloadArchive, MissingRuntimeDirectoryIsAnError) {
  // Undoes what SetUp made. The install does not create the runtime directory itself, and it gives
  // up before WEBSERVER appears.
  ASSERT_FALSE(removeAll(layout::runtimeDir(root())));
  EXPECT_TRUE(install(payload()).isNotExist());
  EXPECT_FALSE(pathExists(at("WEBSERVER")));
}

// ---- removeDirRetry ------------------------------------------------------

TEST(RemoveDirRetry, RemovesTreesFilesAndAcceptsMissingPaths) {
  test::TempDir t;
  ASSERT_FALSE(mkdirAll(t.path("tree/a/b")));
  ASSERT_FALSE(writeFile(t.path("tree/a/b/f"), "x"));
  ASSERT_FALSE(writeFile(t.path("file"), "x"));
  EXPECT_FALSE(removeDirRetry(t.path("tree")));
  EXPECT_FALSE(removeDirRetry(t.path("file")));
  // A path that does not exist counts as removed, so callers need no check of their own.
  EXPECT_FALSE(removeDirRetry(t.path("never-existed")));
  EXPECT_FALSE(pathExists(t.path("tree")));
  EXPECT_FALSE(pathExists(t.path("file")));
}

TEST(RemoveDirRetry, RetriesUntilSuccessOrTheLastTry) {
  struct Row {
    int failuresBeforeSuccess;
    int wantCalls;
    std::string wantError;
  };
  // The remover succeeds once calls exceeds failuresBeforeSuccess. Two failures therefore take
  // three calls, nine use up the tenth and last one, and with a hundred the function stops after
  // ten and returns the error of the final try, not of the first.
  const Row rows[] = {
      {0, 1, ""},
      {2, 3, ""},
      {9, 10, ""},
      {100, 10, "try 10 failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.failuresBeforeSuccess);
    int calls = 0;
    // The number of tries is left alone, so the ten seen above is the built-in limit; the zero
    // pause keeps the repeated tries from slowing the test.
    RemoveRetry how;
    how.pause = std::chrono::milliseconds(0);
    how.remove = [&](const std::string& path) {
      EXPECT_EQ(path, "/some/dir");
      ++calls;
      if (calls > r.failuresBeforeSuccess) return Error();
      return Error::New("try " + std::to_string(calls) + " failed");
    };
    Error e = removeDirRetry("/some/dir", how);
    EXPECT_EQ(calls, r.wantCalls);
    EXPECT_EQ(e.text(), r.wantError);
  }
}

}  // namespace
}  // namespace velmorant::install
