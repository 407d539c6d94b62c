/*
 * Runs the file helpers on real files in a temporary directory: plain writes, durable writes that
 * fill a temporary file beside the target and rename it into place, error texts, and recursive
 * removal. Write results test true on failure, so ASSERT_FALSE means success. Several tests finish
 * by listing the directory, because a leftover temporary file would not show in the target's
 * content.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core/path.h"
#include "core/temp_file.h"
#include "testutil/durable.h"
#include "testutil/tempdir.h"

namespace velmorant {
namespace {

// The mask drops the file type and keeps the setuid, setgid and sticky bits with the permissions.
// The path must exist, as the result is dereferenced unchecked.
mode_t modeOf(const std::string& path) { return statPath(path)->st_mode & 07777; }

TEST(Files, WriteFileCreatesWithModeAndKeepsAnExistingMode) {
  test::TempDir dir;
  std::string p = dir.path("a.json");
  ASSERT_FALSE(writeFile(p, "first, longer"));
  EXPECT_EQ(modeOf(p), 0644u);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  // Shorter than the first content, so a write that did not truncate would leave "second longer"
  // behind.
  ASSERT_FALSE(writeFile(p, "second"));
  EXPECT_EQ(*readFile(p), "second");
  EXPECT_EQ(modeOf(p), 0600u);
}

TEST(DurableWrite, ReplacesWholeKeepsAnExistingModeAndLeavesNoTemp) {
  test::TempDir dir;
  std::string p = dir.path("state.json");
  ASSERT_FALSE(writeFileDurably(p, "old, and longer"));
  EXPECT_EQ(modeOf(p), 0644u);
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  // The rename puts a new file under the name, so the 0600 of the old one has to be carried over
  // to it.
  ASSERT_FALSE(writeFileDurably(p, "new"));
  EXPECT_EQ(*readFile(p), "new");
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_FALSE(writeFileDurably(dir.path("tool"), "#!/bin/sh\n", 0755));
  EXPECT_EQ(modeOf(dir.path("tool")), 0755u);
  EXPECT_EQ(*listDirectory(dir.root()), (std::vector<std::string>{"state.json", "tool"}));
}

TEST(DurableWrite, AFailureLeavesTheOldContentAndNoTemporaryFile) {
  test::TempDir dir;
  const std::string target = dir.path("state.json");
  ASSERT_FALSE(writeFileDurably(target, "old"));

  // The content cannot be produced.
  auto refused = writeFileDurablyWith(target, kFileMode, [](int fd, const std::string&) {
    (void)writeAll(fd, "partial");
    // Fails after some bytes are already in the temporary file, which covers a stop midway and not
    // just before the first byte.
    return Error::New("no more data");
  });
  EXPECT_EQ(refused.stage, DurableWriteStage::WriteTemp);
  EXPECT_EQ(refused.error.text(), "no more data");

  // The disk is full (here: the file size limit of a child process).
  int status = test::exitStatusOfWriteWithFileSizeLimit(
      1024, [&] { return !writeFileDurably(target, std::string(4096, 'x')); });
  // 4096 bytes cannot fit under the 1024-byte limit, so this status stands for a write that
  // reported failure.
  EXPECT_EQ(status, 1);

  // Covers both failures above: neither touched the target or left a second file.
  EXPECT_EQ(*readFile(target), "old");
  EXPECT_EQ(*listDirectory(dir.root()), std::vector<std::string>{"state.json"});

  // The temporary file cannot be created in a missing directory.
  auto r = writeFileDurably(dir.path("missing/state.json"), "x");
  EXPECT_EQ(r.stage, DurableWriteStage::WriteTemp);
  EXPECT_TRUE(r.error.isNotExist());

  // A non-empty directory in the way makes the rename fail.
  std::string busy = dir.path("busy");
  // The temporary file goes beside busy, in the parent directory, so the first stage succeeds and
  // the rename is what fails.
  ASSERT_FALSE(mkdirAll(joinPath(busy, "child")));
  auto renamed = writeFileDurably(busy, "x");
  EXPECT_EQ(renamed.stage, DurableWriteStage::Rename);
  // The six characters before .tmp differ from run to run, hence a pattern instead of a fixed
  // text.
  EXPECT_TRUE(std::regex_match(
      renamed.error.text(),
      std::regex("rename " + busy + "\\.[A-Za-z0-9]{6}\\.tmp " + busy + ": is a directory")))
      << renamed.error.text();
  EXPECT_EQ(*listDirectory(dir.root()), (std::vector<std::string>{"busy", "state.json"}));
}

TEST(DurableWrite, ReadersAndKilledWritersSeeOldOrNewNeverAPart) {
  test::TempDir dir;
  const std::string p = dir.path("doc.json");
  // Contents of different lengths, large enough that a write takes a while.
  const std::string contents[] = {std::string(300 * 1024, 'a'), std::string(1000, 'b')};
  // Even calls write the 300 KiB text and odd ones the 1000 bytes, so successive rewrites change
  // both length and content.
  auto rewrite = [&](int i) { (void)writeFileDurably(p, contents[i % 2]); };
  ASSERT_FALSE(writeFileDurably(p, contents[0]));

  // A truncated or mixed text equals neither content.
  auto whole = [&](const std::string& t) { return t == contents[0] || t == contents[1]; };
  EXPECT_EQ(test::tornReadsWhileRewriting(p, whole, 200, rewrite), std::vector<std::string>{});

  for (int round = 0; round < 10; ++round) {
    // The delays run from 2 ms to 29 ms in steps of 3, to stop the writer at different points. The
    // directory is not listed here: a killed process gets no chance to remove its temporary file.
    test::killWriterAfter(std::chrono::milliseconds(2 + 3 * round), rewrite);
    std::string now = readFile(p).valueOr("<missing>");
    EXPECT_TRUE(whole(now)) << "round " << round << ": " << now.size() << " bytes";
  }
}

TEST(TempFileBeside, TakesANewNameOfItsOwnNeverOneTheCallerClaims) {
  test::TempDir dir;
  const std::string target = dir.path("app.py");
  // The caller claims the first names it is asked about, as a payload
  // holding them would.
  std::vector<std::string> asked;
  auto created = createTempFileBeside(target, 0600, [&](const std::string& name) {
    asked.push_back(name);
    // True means the name is taken: calls one to three refuse, the fourth accepts, so four names
    // are asked about and the last is the one created.
    return asked.size() <= 3;
  });
  ASSERT_TRUE(created) << created.error().str();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(created->path, asked.back());
  EXPECT_TRUE(std::regex_match(created->path, std::regex(target + "\\.[A-Za-z0-9]{6}\\.tmp")));
  EXPECT_EQ(modeOf(created->path), 0600u);

  // Every name claimed: an error after a bounded number of tries, nothing made.
  auto none = createTempFileBeside(dir.path("other"), 0600, [](const std::string&) { return true; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), EEXIST);
  // Only the first call's file is there; the target app.py itself is not created.
  EXPECT_EQ(*listDirectory(dir.root()), std::vector<std::string>{baseName(created->path)});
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
  // A missing path counts as success, so callers need not check for existence before cleaning up.
  EXPECT_FALSE(removeAll(dir.path("nothing-here")));
  ASSERT_FALSE(mkdirAll(dir.path("t/a/b")));
  ASSERT_FALSE(writeFile(dir.path("t/a/b/f"), "x"));
  EXPECT_FALSE(removeAll(dir.path("t")));
  EXPECT_FALSE(pathExists(dir.path("t")));
}

}  // namespace
}  // namespace velmorant
