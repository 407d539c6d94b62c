#include "layout/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "core/files.h"
#include "core/json.h"
#include "daemonupdate/state.h"
#include "httpsupdate/state.h"
#include "layout/paths.h"
#include "testutil/tempdir.h"
#include "torrentsync/state.h"

namespace velmorant::layout {
namespace {

// A missing or malformed file fails the test here but doesn't end it. The text "null" or an empty
// Value stands in, so the caller's own comparisons run and report as well.
json::Value readJSON(const std::string& path) {
  auto text = readFile(path);
  EXPECT_TRUE(text.ok()) << path;
  auto v = json::parse(text.valueOr("null"));
  EXPECT_TRUE(v.ok());
  return v.valueOr(json::Value());
}

// Keeps the order in which items() yields the members, so comparing with a list checks their
// sequence as well as their presence.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  return keys;
}

TEST(StateDocuments, UpdateStateLeavesOutAnEmptyErrorAndStampsUTC) {
  test::TempDir dir;
  std::string p = dir.path("update_state.json");
  httpsupdate::writeUpdateState(p, "checking", 7, 3, "d", "", nullptr);
  auto v = readJSON(p);
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"status", "version_int", "available_version_int",
                                                 "detail", "updated_utc_string"}));
  // The payload updater never shows an available version below the applied one.
  EXPECT_EQ(v["available_version_int"], 7);
  // regex_match has to cover the whole string, so a fraction of a second or a numeric offset in
  // place of the final Z fails.
  EXPECT_TRUE(std::regex_match(v["updated_utc_string"].get<std::string>(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")));
  EXPECT_NE(readFile(p)->back(), '\n');

  // The same numbers, 7 applied and 3 available, go through the other writer, which stores the 3
  // unchanged. An empty detail stays in the document as an empty string.
  daemonupdate::writeUpdateState(p, "error", 7, 3, "", "boom", nullptr);
  v = readJSON(p);
  EXPECT_EQ(v["available_version_int"], 3);
  EXPECT_EQ(v["error"], "boom");
  EXPECT_EQ(v["detail"], "");
  // The listing must hold the target alone: two writes by two writers have left no temporary file
  // beside it.
  EXPECT_EQ(*listDirectory(dir.root()), std::vector<std::string>{"update_state.json"});
}

TEST(StateDocuments, TrayFormAlwaysHasErrorAndNoStamp) {
  test::TempDir dir;
  std::string p = dir.path("webserver_state.json");
  writeWebserverState(p, "online", 0, "webserver health ok", "", nullptr);
  // Comparing the raw text fixes what a parsed comparison would miss: the two-space indent, the
  // member order and the absence of a final newline.
  EXPECT_EQ(*readFile(p),
            "{\n  \"status\": \"online\",\n  \"version_int\": 0,\n  \"available_version_int\": 0,\n"
            "  \"detail\": \"webserver health ok\",\n  \"error\": \"\"\n}");
  auto [st, err] = readTrayUpdateState(p);
  EXPECT_FALSE(err);
  EXPECT_EQ(st.Status, "online");
}

TEST(StateDocuments, OnlyAChangedDocumentIsWrittenAgain) {
  test::TempDir dir;
  std::string p = dir.path("webserver_state.json");
  // A rewrite replaces the file (a new inode); an unchanged state leaves it.
  auto inode = [&] { return statPath(p).ok() ? statPath(p)->st_ino : 0; };
  writeWebserverState(p, "online", 0, "webserver health ok", "", nullptr);
  const auto first = inode();
  // The lambda gives 0 when the file can't be examined. Without this check, a writer that produced
  // nothing would pass the equality below as 0 == 0.
  ASSERT_NE(first, 0u);
  for (int tick = 0; tick < 3; ++tick) {
    writeWebserverState(p, "online", 0, "webserver health ok", "", nullptr);
  }
  EXPECT_EQ(inode(), first) << "the same state was written again";

  writeWebserverState(p, "restarting", 0, "webserver health ok", "", nullptr);
  // One changed member, the status, is enough to cause a rewrite. The inodes must differ because
  // the replacement exists beside the old file until the rename.
  EXPECT_NE(inode(), first);
  EXPECT_EQ(readTrayUpdateState(p).first.Status, "restarting");

  // Compared with what is on disk, not with what was last written: a damaged
  // or removed document is written again by the next tick.
  for (const char* damage : {"{", ""}) {
    // The two contents are a JSON text cut short and an empty file. Both have to count as
    // different from the wanted state rather than stop the writer with a parse error.
    ASSERT_FALSE(writeFile(p, damage));
    writeWebserverState(p, "restarting", 0, "webserver health ok", "", nullptr);
    EXPECT_EQ(readTrayUpdateState(p).first.Status, "restarting") << damage;
  }
  ASSERT_FALSE(removePath(p));
  writeWebserverState(p, "restarting", 0, "webserver health ok", "", nullptr);
  EXPECT_EQ(readTrayUpdateState(p).first.Status, "restarting");
  EXPECT_EQ(*listDirectory(dir.root()), std::vector<std::string>{"webserver_state.json"});
}

TEST(StateDocuments, SyncDocumentLeavesOutEmptyMembers) {
  test::TempDir dir;
  std::string p = dir.path("sync_state.json");
  // Version 0 is treated as empty just like the two empty strings, so only the status and the time
  // stamp remain.
  torrentsync::writeSyncState(p, "idle", 0, "", "");
  EXPECT_EQ(keysOf(readJSON(p)), (std::vector<std::string>{"status", "updated"}));
  torrentsync::writeSyncState(p, "applied", 5, "e", "d");
  EXPECT_EQ(keysOf(readJSON(p)),
            (std::vector<std::string>{"status", "version", "detail", "error", "updated"}));
}

TEST(StateDocuments, WriteFailuresAreLoggedWithTheWritersPrefixOrSilent) {
  test::TempDir dir;
  auto sink = std::make_shared<StringWriter>();
  Logger log(sink);
  // A missing directory: the temporary file cannot be written.
  std::string missing = dir.path("nodir/state.json");
  httpsupdate::writeUpdateState(missing, "idle", 0, 0, "", "", &log);
  daemonupdate::writeUpdateState(missing, "idle", 0, 0, "", "", &log);
  writeWebserverState(missing, "idle", 0, "", "", &log);
  // Fails in the same way as the calls above, but with a null logger it must add no line to the
  // count at the end.
  httpsupdate::writeUpdateState(missing, "idle", 0, 0, "", "", nullptr);
  // A non-empty directory in the way: the rename fails and the temporary goes.
  std::string busy = dir.path("busy.json");
  // The child makes the directory non-empty. A plain file can't be renamed onto a directory, so
  // the writer gets as far as its temporary file and fails one step later than before.
  ASSERT_FALSE(mkdirAll(busy + "/x"));
  writeWebserverState(busy, "idle", 0, "", "", &log);
  // The sync writer never logs.
  torrentsync::writeSyncState(busy, "idle", 0, "", "");
  // Besides the removed temporaries, this shows that no writer created the missing directory
  // "nodir".
  EXPECT_EQ(*listDirectory(dir.root()), std::vector<std::string>{"busy.json"});

  std::string out = sink->str();
  // Matches the random part of the temporary name, which is the target path followed by a dot, six
  // letters or digits and ".tmp".
  const std::string tmp = "\\.[A-Za-z0-9]{6}\\.tmp";
  EXPECT_TRUE(std::regex_search(
      out, std::regex("httpsupdate: write state tmp: open " + missing + tmp + ": no such file")))
      << out;
  EXPECT_NE(out.find("daemonupdate: write state tmp: open "), std::string::npos);
  EXPECT_NE(out.find("daemon: write webserver state tmp: open "), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      out, std::regex("daemon: rename webserver state: rename " + busy + tmp + " " + busy)))
      << out;
  // Three lines come from the missing directory and one from the failed rename. The null logger
  // and the sync writer add none.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
}

// Surrounding white space is ignored and a negative number is passed through as it is. Text that
// isn't a number, a missing or empty file and a value too large for 64 bits all read as 0, so a
// caller can't tell these cases from a stored 0.
TEST(AppliedVersions, ReadingRules) {
  test::TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file
    std::int64_t want;
  };
  const Case cases[] = {
      {"42\n  ", 42},
      {"v42", 0},
      {nullptr, 0},
      {"", 0},
      {"-3\n", -3},
      {" 7 ", 7},
      {"99999999999999999999", 0},
  };
  std::string p = dir.path("applied_https_update_version");
  for (const auto& c : cases) {
    (void)removeAll(p);
    if (c.content) {
      ASSERT_FALSE(writeFile(p, c.content));
    }
    EXPECT_EQ(readVersionIntFromFile(p), c.want) << (c.content ? c.content : "missing");
  }
  ASSERT_FALSE(httpsupdate::writeAppliedVersion(p, 10203));
  EXPECT_EQ(*readFile(p), "10203\n");
  // The mask drops the file type bits of st_mode and leaves the permissions: owner may write,
  // everyone may read.
  EXPECT_EQ(statPath(p)->st_mode & 0777, 0644u);
}

// Goes through the sources step by step: neither file gives 0, the install record alone gives 2,
// an applied file holding 0 still yields to the record, and an applied 30000 wins over it.
TEST(AppliedVersions, DaemonVersionFallsBackToTheInstallRecord) {
  test::TempDir root;
  const std::string applied = runtimeFile(root.root(), kAppliedDaemonVersionFile);
  EXPECT_EQ(readDaemonVersionInt(root.root()), 0);
  ASSERT_FALSE(writeInstallJSON(root.root(), root.root(), " 2\n", "system", "x", {}));
  EXPECT_EQ(readDaemonVersionInt(root.root()), 2);
  ASSERT_FALSE(mkdirAll(runtimeDir(root.root())));
  ASSERT_FALSE(writeFile(applied, "0\n"));
  EXPECT_EQ(readDaemonVersionInt(root.root()), 2);
  ASSERT_FALSE(writeFile(applied, "30000\n"));
  EXPECT_EQ(readDaemonVersionInt(root.root()), 30000);
}

// A positive installer version replaces the applied one even when that is higher, as 2 over 5
// shows. Zero, negative and non-numeric versions leave the file as it was, present or absent.
TEST(AppliedVersions, StartUpSeedsTheDaemonVersionFromTheRecord) {
  struct Case {
    const char* installerVersion;
    const char* before;  // nullptr: no file
    const char* after;   // nullptr: no file
  };
  const Case cases[] = {
      {"2", "5\n", "2\n"},     {" 3 ", nullptr, "3\n"},  {"0", "5\n", "5\n"},
      {"x", nullptr, nullptr}, {"-1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    const std::string applied = runtimeFile(root.root(), kAppliedDaemonVersionFile);
    // The runtime directory is made only for rows that start with a file. For " 3 " with no file,
    // the function under test has to cope with its absence and still write "3\n".
    if (c.before) {
      ASSERT_FALSE(mkdirAll(runtimeDir(root.root())));
      ASSERT_FALSE(writeFile(applied, c.before));
    }
    installRecord rec;
    rec.InstallerVersion = c.installerVersion;
    ensureAppliedDaemonVersionFromInstallRecord(root.root(), rec);
    SCOPED_TRACE(c.installerVersion);
    if (c.after) {
      EXPECT_EQ(readFile(applied).valueOr("missing"), c.after);
    } else {
      EXPECT_FALSE(pathExists(applied));
    }
  }
}

// A rollback cut short after the previous executable was back: the next
// start puts the records back to the noted version, and the note goes.
TEST(AppliedVersions, StartUpFinishesARollbackFromItsNote) {
  struct Case {
    const char* note;  // nullptr: no note
    const char* recorded;
    const char* after;
  };
  const Case cases[] = {
      {"2\n", "7", "2"}, {"2\n", "2", "2"}, {nullptr, "7", "7"}, {"x\n", "7", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note ? c.note : "no note");
    test::TempDir dir;
    const std::string root = dir.root();
    const std::string note = runtimeFile(root, kDaemonRollbackVersionFile);
    ASSERT_FALSE(writeInstallJSON(root, root, c.recorded, "system", "Python 3", true));
    ASSERT_FALSE(mkdirAll(runtimeDir(root)));
    ASSERT_FALSE(writeFile(runtimeFile(root, kAppliedDaemonVersionFile), "7\n"));
    if (c.note) {
      ASSERT_FALSE(writeFile(note, c.note));
    }

    installRecord rec = *readInstallJSON(root);
    finishDaemonRollback(root, rec);
    ensureAppliedDaemonVersionFromInstallRecord(root, rec);
    EXPECT_EQ(rec.InstallerVersion, c.after);
    auto written = readInstallJSON(root);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written->InstallerVersion, c.after);
    EXPECT_EQ(written->PythonVersion, "Python 3");
    EXPECT_EQ(written->AutostartEnabled, std::optional<bool>(true));
    EXPECT_EQ(readFile(runtimeFile(root, kAppliedDaemonVersionFile)).valueOr(""),
              std::string(c.after) + "\n");
    EXPECT_FALSE(pathExists(note));
  }
}

TEST(RequestFiles, TakenOnceAndLogged) {
  test::TempDir dir;
  auto sink = std::make_shared<StringWriter>();
  Logger log(sink);
  std::string p = dir.path("update_request.json");
  // A missing file and a blank path are both simply "no request". Neither may log, which the line
  // count at the end relies on.
  EXPECT_FALSE(httpsupdate::consumeUpdateRequest(p, &log));
  EXPECT_FALSE(httpsupdate::consumeUpdateRequest("  ", &log));
  // The content isn't JSON, and the request is accepted all the same: the file's existence is what
  // counts.
  ASSERT_FALSE(writeFile(p, "anything"));
  EXPECT_TRUE(httpsupdate::consumeUpdateRequest(p, &log));
  EXPECT_FALSE(pathExists(p));
  EXPECT_FALSE(httpsupdate::consumeUpdateRequest(p, &log));

  // An empty directory of that name goes at the first look.
  std::string d = dir.path("daemon_update_request.json");
  ASSERT_FALSE(mkdirAll(d));
  EXPECT_TRUE(daemonupdate::consumeUpdateRequest(d, &log));
  EXPECT_FALSE(pathExists(d));

  // One that cannot be deleted is taken at every look, with both lines.
  ASSERT_FALSE(mkdirAll(d + "/child"));
  EXPECT_TRUE(daemonupdate::consumeUpdateRequest(d, &log));
  EXPECT_TRUE(daemonupdate::consumeUpdateRequest(d, &log));

  std::string out = sink->str();
  EXPECT_NE(out.find("httpsupdate: navigator requested immediate manifest check"),
            std::string::npos);
  EXPECT_NE(out.find("daemonupdate: не удалось удалить daemon_update_request.json: remove " + d +
                     ": directory not empty"),
            std::string::npos)
      << out;
  // One line for the file taken, one for the empty directory, and two for each of the two looks at
  // the directory that can't be deleted, six in all.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + 1 + 2 * 2);
}

}  // namespace
}  // namespace velmorant::layout
