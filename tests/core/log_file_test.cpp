/*
 * Checks a log file kept under a byte cap. Opening starts it empty; a write that would pass the
 * cap first moves the current content to the same path with ".1" added, replacing what was there,
 * so at most two files remain. The tests read the files back while the log is still open, so
 * write() must have delivered its bytes by the time it returns.
 */
#include "core/log_file.h"

#include <gtest/gtest.h>

#include <string>

#include "core/files.h"
#include "testutil/tempdir.h"

namespace velmorant {
namespace {

// A missing file and an empty one both read as "", so absence is checked separately with
// pathExists().
std::string fileOrEmpty(const std::string& path) { return readFile(path).valueOr(""); }

// The length includes the newline and must be at least 1, since the unsigned subtraction would
// wrap at 0.
std::string line(char c, std::size_t lengthWithNewline) {
  return std::string(lengthWithNewline - 1, c) + "\n";
}

TEST(RotatingLogFile, StartsFreshAndDropsAnEarlierRunsPreviousFile) {
  test::TempDir dir;
  const std::string path = dir.path("daemon.log");
  ASSERT_FALSE(writeFile(path, "old run\n"));
  ASSERT_FALSE(writeFile(path + ".1", "older run\n"));
  auto log = RotatingLogFile::open(path, 100);
  ASSERT_TRUE(log.ok()) << log.error().text();
  (*log)->write("new\n");
  EXPECT_EQ(fileOrEmpty(path), "new\n");
  EXPECT_FALSE(pathExists(path + ".1"));
  EXPECT_EQ(statPath(path)->st_mode & 0777, kFileMode);
}

TEST(RotatingLogFile, MovesTheOlderPartAsideAtTheCapAndKeepsOnePreviousFile) {
  test::TempDir dir;
  const std::string path = dir.path("daemon.log");
  auto opened = RotatingLogFile::open(path, 100);
  ASSERT_TRUE(opened.ok());
  auto& log = **opened;
  // Sized around the cap of 100: a + b is 80, a third 40 would make 120, and c + d + e is exactly
  // 100.
  const std::string a = line('a', 40), b = line('b', 40), c = line('c', 40), d = line('d', 40),
                    e = line('e', 20);
  log.write(a);
  log.write(b);
  EXPECT_EQ(fileOrEmpty(path), a + b) << "80 bytes fit under the cap";
  log.write(c);  // 120 would be past it
  EXPECT_EQ(fileOrEmpty(path + ".1"), a + b);
  EXPECT_EQ(fileOrEmpty(path), c);
  log.write(d);
  log.write(e);  // exactly at the cap: no rotation yet
  EXPECT_EQ(fileOrEmpty(path), c + d + e);
  // The file is full, so this write rotates again and a + b is gone from disk.
  log.write(a);
  EXPECT_EQ(fileOrEmpty(path + ".1"), c + d + e) << "the previous file is replaced";
  EXPECT_EQ(fileOrEmpty(path), a);
}

TEST(RotatingLogFile, CutsAWriteLongerThanTheCapToTheCap) {
  test::TempDir dir;
  const std::string path = dir.path("daemon.log");
  auto opened = RotatingLogFile::open(path, 50);
  ASSERT_TRUE(opened.ok());
  (*opened)->write(line('x', 10));
  (*opened)->write(line('y', 500));
  // 49 characters and the newline make the cap of 50: the cut keeps the line ending, so the next
  // entry starts on a line of its own.
  EXPECT_EQ(fileOrEmpty(path), std::string(49, 'y') + "\n");
  EXPECT_EQ(fileOrEmpty(path + ".1"), line('x', 10));
}

TEST(RotatingLogFile, EmptiesTheFileWhenThePreviousOneCannotBeReplaced) {
  test::TempDir dir;
  const std::string path = dir.path("daemon.log");
  auto opened = RotatingLogFile::open(path, 100);
  ASSERT_TRUE(opened.ok());
  // Made after the open, which would otherwise clear the way.
  ASSERT_FALSE(mkdirAll(path + ".1/in-the-way"));
  (*opened)->write(line('a', 80));
  (*opened)->write(line('b', 80));
  // 80 + 80 passes 100, but a file cannot be renamed over a directory, so the log is emptied in
  // place.
  EXPECT_EQ(fileOrEmpty(path), line('b', 80)) << "the cap holds; the older lines are lost";
  EXPECT_TRUE(isDirectory(path + ".1"));
}

TEST(RotatingLogFile, DropsWritesAfterClose) {
  test::TempDir dir;
  const std::string path = dir.path("daemon.log");
  auto opened = RotatingLogFile::open(path, 100);
  ASSERT_TRUE(opened.ok());
  (*opened)->write("kept\n");
  EXPECT_FALSE((*opened)->close());
  (*opened)->write("dropped\n");
  // A write after close is dropped quietly and the file keeps what it had.
  EXPECT_EQ(fileOrEmpty(path), "kept\n");
}

}  // namespace
}  // namespace velmorant
