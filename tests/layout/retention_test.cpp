/*
 * Checks how old version entries and stale temporary files are cleaned up: which names count as
 * versions, which versions are pruned, and which leftovers an age limit sweeps away. Each cleanup
 * test builds a real tree, runs the cleanup once over it and then looks at what is left, so
 * entries that must survive matter as much as those that must go. Errors reach the tests through a
 * callback that collects their texts.
 */
#include "layout/retention.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/path.h"
#include "testutil/tempdir.h"

namespace velmorant::layout {
namespace {

using namespace std::chrono_literals;

TEST(VersionInName, TakesOnlyTheNamesTheUpdatersWrite) {
  struct Case {
    std::string_view name, prefix, suffix;
    std::optional<std::int64_t> want;
  };
  // Prefix and suffix must match exactly, including case, with nothing but a positive decimal
  // number between them. A leading zero is refused, so v07 cannot pass for v7, and a number too
  // big for int64 gives nullopt instead of wrapping.
  const Case cases[] = {
      {"v7", "v", "", 7},
      {"v20301", "v", "", 20301},
      {"daemon-v12.exe", "daemon-v", ".exe", 12},
      {"extension-repair-v3", "extension-repair-v", "", 3},
      {"v", "v", "", std::nullopt},
      {"v0", "v", "", std::nullopt},
      {"v07", "v", "", std::nullopt},
      {"v-1", "v", "", std::nullopt},
      {"v1x", "v", "", std::nullopt},
      {"v 1", "v", "", std::nullopt},
      {"V1", "v", "", std::nullopt},
      {"daemon-v12.exe.part", "daemon-v", ".exe", std::nullopt},
      {"daemon-v.exe", "daemon-v", ".exe", std::nullopt},
      {"v99999999999999999999", "v", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(versionInName(c.name, c.prefix, c.suffix), c.want) << c.name;
  }
}

TEST(PruneVersionEntries, RemovesOtherVersionsWholeAndLeavesOtherNames) {
  test::TempDir dir;
  // v03 and v2.old look like versions but do not parse as such, so they must stay. Each entry is a
  // folder with content, so removal has to be recursive.
  const std::vector<std::string> entries = {"v1", "v2", "v3", "v10", "v03", "notes", "v2.old"};
  for (const auto& name : entries) {
    ASSERT_FALSE(mkdirAll(dir.path(name + "/sub")));
    ASSERT_FALSE(writeFile(dir.path(name + "/sub/file"), "x"));
  }
  ASSERT_FALSE(writeFile(dir.path("v4"), "a file counts too"));
  std::vector<std::string> errors;
  // The set names the versions to keep: 3 and 10 stay, while 1, 2 and the plain file v4 go.
  pruneVersionEntries(dir.root(), "v", "", {3, 10},
                      [&](const Error& e) { errors.push_back(e.text()); });
  // The expected names are in byte order, which puts v10 before v2.old and v3.
  EXPECT_EQ(listDirectory(dir.root()).valueOr({}),
            (std::vector<std::string>{"notes", "v03", "v10", "v2.old", "v3"}));
  EXPECT_TRUE(errors.empty());
  pruneVersionEntries(dir.path("missing"), "v", "", {},
                      [&](const Error& e) { errors.push_back(e.text()); });
  EXPECT_TRUE(errors.empty()) << "a folder that was never made is nothing to prune";
}

// Sets a file's last change to `age` ago.
void age(const std::string& path, std::chrono::seconds age) {
  // Access and modification time both get the same value.
  const std::time_t when = std::time(nullptr) - age.count();
  struct timeval times[2] = {{when, 0}, {when, 0}};
  // lutimes changes a link itself rather than its target, which the linked.tmp case below relies
  // on.
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

TEST(RemoveStaleTemporaries, RemovesOldLeftoversOnlyWhereThisProgramWritesThem) {
  test::TempDir dir;
  const std::string root = dir.path("root");
  struct Case {
    std::string rel;
    std::chrono::seconds age;
    bool removed;
  };
  // One hour either side of the 24h limit passed to the sweep, so the time the test takes cannot
  // move a file across it.
  constexpr auto kOld = std::chrono::hours(25), kNew = std::chrono::hours(23);
  // Rows differ in folder, ending and age. The ending must close the name: .tmp.keep and .part.2
  // stay though they are old.
  const Case cases[] = {
      // The runtime folder: state documents and downloads.
      {"runtime/update_state.json.k3Zq9a.tmp", kOld, true},
      {"runtime/update_state.json.k3Zq9a.tmp.keep", kOld, false},
      {"runtime/sync_state.json.aaaaaa.tmp", kNew, false},
      {"runtime/daemon.log", kOld, false},
      {"runtime/update_downloads/v3/webserver_payload.zip.part", kOld, true},
      {"runtime/update_downloads/v3/webserver_payload.zip", kOld, false},
      {"runtime/update_downloads/v3/webserver_payload.zip.1234.tmp", kOld, true},
      {"runtime/update_downloads/daemon/daemon-v4.exe.part", kOld, true},
      {"runtime/update_downloads/daemon/daemon-v4.exe.part.2", kOld, false},
      {"runtime/dependency_cache/abc/payload.zip.part", kOld, true},
      {"runtime/dependency_cache/def/payload.zip.part", kNew, false},
      // Extracted payloads hold the publisher's names, which may end in .tmp.
      {"runtime/update_staging/v3/WEBSERVER/cache.tmp", kOld, false},
      // Some other folder under runtime that this sweep does not know.
      {"runtime/initial-payload-x/WEBSERVER/a.tmp", kOld, false},
      {"daemon/runtime/velmorant-daemon.Ab12Cd.tmp", kOld, true},
      {"daemon/runtime/velmorant-daemon", kOld, false},
      // Folders that hold the user's files too: only our documents' leftovers.
      {"install.json.Ab12Cd.tmp", kOld, true},
      {"notes.tmp", kOld, false},
      {"WEBSERVER/webserver.json.Ab12Cd.tmp", kOld, true},
      {"WEBSERVER/upload.part", kOld, false},
      {"WEBSERVER/tiles/z/x.tmp", kOld, false},
      {"WEBSERVER/.sync/incoming/v2/WEBSERVER/a.tmp", kOld, false},
  };
  for (const auto& c : cases) {
    const std::string path = joinPath(root, c.rel);
    ASSERT_FALSE(mkdirAll(dirName(path)));
    ASSERT_FALSE(writeFile(path, "x"));
    // Has to follow the write, which sets the modification time to now.
    age(path, c.age);
  }
  // A link into the user's files is not followed, and not removed either.
  ASSERT_FALSE(mkdirAll(dir.path("elsewhere")));
  ASSERT_FALSE(writeFile(dir.path("elsewhere/old.tmp"), "x"));
  age(dir.path("elsewhere/old.tmp"), kOld);
  // The link's parent folder exists because rows of the table were created in it.
  ASSERT_EQ(::symlink(dir.path("elsewhere").c_str(),
                      joinPath(root, "runtime/update_downloads/link").c_str()),
            0);
  ASSERT_EQ(::symlink(dir.path("elsewhere/old.tmp").c_str(),
                      joinPath(root, "runtime/linked.tmp").c_str()),
            0);
  // Ages the link itself, so it cannot survive merely by being new.
  age(joinPath(root, "runtime/linked.tmp"), kOld);

  std::vector<std::string> errors;
  const int removed =
      removeStaleTemporaries(root, 24h, [&](const Error& e) { errors.push_back(e.text()); });

  int wantRemoved = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(!pathExists(joinPath(root, c.rel)), c.removed) << c.rel;
    // Adds 1 for each row marked removed, 8 in this table. Comparing the total with the returned
    // count also catches a removal outside the table.
    wantRemoved += c.removed;
  }
  EXPECT_EQ(removed, wantRemoved);
  EXPECT_TRUE(pathExists(dir.path("elsewhere/old.tmp")));
  // lstat looks at the link itself, so this fails if the link was removed even though its target
  // remains.
  EXPECT_TRUE(lstatPath(joinPath(root, "runtime/linked.tmp")).ok());
  EXPECT_TRUE(errors.empty());
}

TEST(RemoveStaleTemporaries, AnEmptyRootIsNothingToDo) {
  test::TempDir dir;
  // The root does not exist at all, and the count must be 0.
  EXPECT_EQ(removeStaleTemporaries(dir.path("never-installed"), 24h), 0);
}

}  // namespace
}  // namespace velmorant::layout
