#include "download/hashing_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "core/files.h"
#include "testutil/digest.h"
#include "testutil/tempdir.h"

namespace velmorant::download {
namespace {

using test::sha256Hex;

constexpr std::size_t kChunk = HashingFileWriter::kChunk;
constexpr std::size_t kRing = kChunk * HashingFileWriter::kChunks;

std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return s;
}

// The file holds exactly what was written and the digest is its SHA-256,
// whatever the sizes of the pieces and wherever they cross the chunks and
// the ring's end (the helper thread then writes chunks the caller filled
// while it was still at earlier ones).
TEST(HashingFileWriter, WritesAndHashesEveryByteInOrder) {
  struct Case {
    std::size_t total;
    std::size_t piece;
  };
  const Case cases[] = {
      {0, 1},
      {1, 1},
      {kChunk - 1, 16 * 1024},
      {kChunk, kChunk},
      {kChunk + 1, 16 * 1024},
      {3 * kRing + 12345, 16 * 1024 + 3},  // round the ring three times
      {2 * kRing, kRing + 7},              // pieces larger than the whole ring
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "total " << c.total << " piece " << c.piece);
    test::TempDir dir;
    const std::string path = dir.path("out");
    auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd.ok());
    const std::string data = patterned(c.total);
    HashingFileWriter writer(fd->get(), path);
    for (std::size_t at = 0; at < data.size(); at += c.piece) {
      ASSERT_FALSE(writer.write(std::string_view(data).substr(at, c.piece)));
    }
    auto digest = writer.finish();
    ASSERT_TRUE(digest.ok()) << digest.error().text();
    EXPECT_EQ(*digest, sha256Hex(data));
    ASSERT_FALSE(fd->close());
    auto onDisk = readFile(path);
    ASSERT_TRUE(onDisk.ok());
    EXPECT_TRUE(*onDisk == data) << "file differs from what was written";
  }
}

// A write that fails on the helper thread reaches the caller: a later write
// or finish() answers it, naming the file, and the caller is never left
// waiting for room that will not come.
TEST(HashingFileWriter, ReportsTheHelpersWriteError) {
  test::TempDir dir;
  const std::string path = dir.path("read-only");
  ASSERT_FALSE(writeFile(path, ""));
  auto fd = openFile(path, O_RDONLY);
  ASSERT_TRUE(fd.ok());
  HashingFileWriter writer(fd->get(), path);
  const std::string data = patterned(kChunk);
  Error seen;
  for (std::size_t i = 0; i < 2 * HashingFileWriter::kChunks && !seen; ++i) {
    seen = writer.write(data);
  }
  auto digest = writer.finish();
  ASSERT_FALSE(digest.ok());
  EXPECT_NE(digest.error().text().find(path), std::string::npos) << digest.error().text();
  if (seen) {
    EXPECT_EQ(seen.text(), digest.error().text());
  }
}

// Given up before finish() (the transfer failed): the destructor ends the
// helper without waiting for the ring to be written.
TEST(HashingFileWriter, AbandonedWriterEnds) {
  test::TempDir dir;
  const std::string path = dir.path("out");
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd.ok());
  {
    HashingFileWriter writer(fd->get(), path);
    ASSERT_FALSE(writer.write(patterned(kRing / 2 + 5)));
  }
  SUCCEED();
}

}  // namespace
}  // namespace velmorant::download
