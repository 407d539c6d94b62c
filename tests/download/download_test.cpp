#include "download/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/files.h"
#include "core/text.h"
#include "testutil/digest.h"
#include "testutil/tempdir.h"

namespace velmorant::download {
namespace {

using test::sha256Hex;

TEST(FileMatchesSHA256, Answers) {
  test::TempDir dir;
  auto path = [&](std::string_view rel) { return dir.path(rel); };
  std::string data = "verified bytes";
  ASSERT_FALSE(writeFile(path("f"), data));
  std::string upper = sha256Hex(data);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(*fileMatchesSHA256(path("f"), sha256Hex(data)));
  EXPECT_TRUE(*fileMatchesSHA256(path("f"), upper));
  EXPECT_FALSE(*fileMatchesSHA256(path("f"), sha256Hex("other")));
  EXPECT_FALSE(*fileMatchesSHA256(path("f"), "  "));
  EXPECT_FALSE(*fileMatchesSHA256(path("missing"), sha256Hex(data)));
  // The expected text is compared untrimmed.
  EXPECT_FALSE(*fileMatchesSHA256(path("f"), " " + sha256Hex(data)));
  auto unreadable = fileMatchesSHA256(dir.root(), sha256Hex(data));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().text(), "read " + dir.root() + ": is a directory");
}

}  // namespace
}  // namespace velmorant::download
