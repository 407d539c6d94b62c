// The user's local files during a reinstall: moved to the backup folder,
// WEBSERVER replaced, moved back; also when an earlier install died halfway.
#include "install/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/files.h"
#include "core/path.h"
#include "testutil/tempdir.h"

namespace velmorant::install {
namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> content

// Every regular file under dir with its bytes.
Tree filesUnder(const std::string& dir, const std::string& rel = "") {
  Tree out;
  for (const auto& name : listDirectory(joinPath(dir, rel)).valueOr({})) {
    std::string r = rel.empty() ? name : joinPath(rel, name);
    if (isDirectory(joinPath(dir, r))) {
      out.merge(filesUnder(dir, r));
    } else {
      out[r] = readFile(joinPath(dir, r)).valueOr("<unreadable>");
    }
  }
  return out;
}

void plant(const std::string& dir, const Tree& files) {
  for (const auto& [rel, content] : files) {
    ASSERT_FALSE(mkdirAll(dirName(joinPath(dir, rel))));
    ASSERT_FALSE(writeFile(joinPath(dir, rel), content));
  }
}

const Tree kUsers = {{"webserver.json", "users config"},
                     {"webserver.torrentignore", "*.tmp\n"},
                     {"webserver.torrent", "torrent"},
                     {"tiles/z1/a.png", "tile a"},
                     {"tiles/z2/b.png", "tile b"}};
// A new payload's WEBSERVER: its own config and tiles, which the user's replace.
const Tree kPayload = {{"webserver.py", "new app"},
                       {"webserver.json", "payload config"},
                       {"tiles/payload.png", "payload tile"}};

Tree usersFilesWith(const Tree& extra) {
  Tree t = kUsers;
  t.insert(extra.begin(), extra.end());
  return t;
}

class LocalFilesBackup : public ::testing::Test {
 protected:
  // What the install procedure does: back up, replace WEBSERVER, restore.
  Error reinstall() {
    if (Error e = backupWebserverLocalFiles(web, backup)) return e;
    (void)removeAll(web);
    plant(web, kPayload);
    return restoreWebserverLocalFiles(backup, web);
  }

  test::TempDir dir;
  const std::string web = dir.path("root/WEBSERVER");
  const std::string backup = dir.path("root/runtime/webserver_local_files_backup");
};

TEST_F(LocalFilesBackup, MovesTheFilesOutAndPutsThemBackOverThePayloads) {
  plant(web, usersFilesWith({{"webserver.py", "old app"}, {"own.txt", "lost on reinstall"}}));
  struct stat tilesBefore = *statPath(joinPath(web, "tiles/z1/a.png"));

  ASSERT_FALSE(backupWebserverLocalFiles(web, backup));
  // Moved, not copied: the same file, and nothing of it left in WEBSERVER.
  EXPECT_EQ(filesUnder(backup), kUsers);
  EXPECT_EQ(statPath(joinPath(backup, "tiles/z1/a.png"))->st_ino, tilesBefore.st_ino);
  EXPECT_EQ(filesUnder(web), (Tree{{"webserver.py", "old app"}, {"own.txt", "lost on reinstall"}}));

  (void)removeAll(web);
  plant(web, kPayload);
  ASSERT_FALSE(restoreWebserverLocalFiles(backup, web));
  EXPECT_EQ(filesUnder(web), usersFilesWith({{"webserver.py", "new app"}}));
  EXPECT_FALSE(pathExists(backup));
}

TEST_F(LocalFilesBackup, AFreshRootHasNothingToKeep) {
  ASSERT_FALSE(backupWebserverLocalFiles(web, backup));
  plant(web, kPayload);
  ASSERT_FALSE(restoreWebserverLocalFiles(backup, web));
  EXPECT_EQ(filesUnder(web), kPayload);
  EXPECT_FALSE(pathExists(backup));
  // Without a backup folder there is nothing to restore.
  EXPECT_FALSE(restoreWebserverLocalFiles(backup, web));
}

// An install killed at some moment leaves the user's files split between
// WEBSERVER and the backup; the next install puts every one of them back.
TEST_F(LocalFilesBackup, TheNextInstallRecoversFromAnInstallThatDiedHalfway) {
  struct Case {
    const char* name;
    Tree web;     // WEBSERVER as the dead install left it
    Tree backup;  // the backup folder as it left it
  };
  const Case cases[] = {
      {"died while moving the files out",
       {{"webserver.py", "old app"},
        {"webserver.torrent", "torrent"},
        {"tiles/z1/a.png", "tile a"},
        {"tiles/z2/b.png", "tile b"}},
       {{"webserver.json", "users config"}, {"webserver.torrentignore", "*.tmp\n"}}},
      {"died after WEBSERVER was replaced", kPayload, kUsers},
      {"died while WEBSERVER was replaced", {}, kUsers},
      {"died while moving the files back",
       {{"webserver.py", "new app"},
        {"webserver.json", "users config"},
        {"webserver.torrentignore", "*.tmp\n"},
        {"tiles/payload.png", "payload tile"}},
       {{"webserver.torrent", "torrent"},
        {"tiles/z1/a.png", "tile a"},
        {"tiles/z2/b.png", "tile b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)removeAll(dir.path("root"));
    plant(web, c.web);
    plant(backup, c.backup);
    ASSERT_FALSE(reinstall());
    EXPECT_EQ(filesUnder(web), usersFilesWith({{"webserver.py", "new app"}}));
    EXPECT_FALSE(pathExists(backup));
  }
}

TEST_F(LocalFilesBackup, WhatCannotBePutBackStaysInTheBackup) {
  plant(web, kUsers);
  ASSERT_FALSE(backupWebserverLocalFiles(web, backup));
  (void)removeAll(web);
  // The payload has a directory where the user's config file goes.
  ASSERT_FALSE(mkdirAll(joinPath(web, "webserver.json/inside")));
  Error e = restoreWebserverLocalFiles(backup, web);
  EXPECT_TRUE(e);
  EXPECT_EQ(filesUnder(backup), (Tree{{"webserver.json", "users config"}}));
  // The others went back all the same.
  EXPECT_EQ(readFile(joinPath(web, "tiles/z2/b.png")).valueOr(""), "tile b");
  EXPECT_EQ(readFile(joinPath(web, "webserver.torrent")).valueOr(""), "torrent");
}

}  // namespace
}  // namespace velmorant::install
