#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/path.h"
#include "testutil/tempdir.h"

namespace velmorant {
namespace {

mode_t modeOf(const std::string& path) { return statPath(path)->st_mode & 07777; }

TEST(Files, WriteFileCreatesWithModeAndKeepsAnExistingMode) {
  test::TempDir dir;
  std::string p = dir.path("a.json");
  ASSERT_FALSE(writeFile(p, "first, longer"));
  EXPECT_EQ(modeOf(p), 0644u);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_FALSE(writeFile(p, "second"));
  EXPECT_EQ(*readFile(p), "second");
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST(Files, WriteViaTempReplacesWholeAndLeavesNoTemp) {
  test::TempDir dir;
  std::string p = dir.path("state.json");
  ASSERT_FALSE(writeFileViaTemp(p, "old"));
  ASSERT_FALSE(writeFileViaTemp(p, "new"));
  EXPECT_EQ(*readFile(p), "new");
  EXPECT_FALSE(pathExists(p + ".tmp"));
}

TEST(Files, WriteViaTempReportsTheStageThatFailed) {
  test::TempDir dir;
  // The temporary file cannot be created in a missing directory.
  auto r = writeFileViaTemp(dir.path("missing/state.json"), "x");
  EXPECT_EQ(r.stage, TempWriteStage::WriteTemp);
  EXPECT_TRUE(r.error.isNotExist());

  // A non-empty directory in the way makes the rename fail.
  std::string target = dir.path("busy");
  ASSERT_FALSE(mkdirAll(joinPath(target, "child")));
  auto removed = writeFileViaTemp(target, "x");
  EXPECT_EQ(removed.stage, TempWriteStage::Rename);
  EXPECT_EQ(removed.error.text().rfind("rename " + target + ".tmp " + target + ": ", 0), 0u)
      << removed.error.text();
  EXPECT_FALSE(pathExists(target + ".tmp"));

  auto kept = writeFileViaTemp(target, "x", kFileMode, /*keepTempOnRenameFailure=*/true);
  EXPECT_EQ(kept.stage, TempWriteStage::Rename);
  EXPECT_TRUE(pathExists(target + ".tmp"));
}

TEST(Files, ErrorTextsNameTheOperationAndPath) {
  auto r = readFile("/nonexistent-dir/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "open /nonexistent-dir/x: no such file or directory");
  EXPECT_TRUE(r.error().isNotExist());

  test::TempDir dir;
  std::string file = dir.path("f");
  ASSERT_FALSE(writeFile(file, ""));
  // The element that is in the way is the one named.
  Error e = mkdirAll(joinPath(file, "a"));
  EXPECT_EQ(e.text(), "mkdir " + file + ": not a directory");
}

TEST(Files, RemoveAllAcceptsMissingPaths) {
  test::TempDir dir;
  EXPECT_FALSE(removeAll(dir.path("nothing-here")));
  ASSERT_FALSE(mkdirAll(dir.path("t/a/b")));
  ASSERT_FALSE(writeFile(dir.path("t/a/b/f"), "x"));
  EXPECT_FALSE(removeAll(dir.path("t")));
  EXPECT_FALSE(pathExists(dir.path("t")));
}

}  // namespace
}  // namespace velmorant
