#include "platform/storage.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "testutil/casefold_dir.h"
#include "testutil/tempdir.h"

namespace velmorant::platform {
namespace {

TEST(NamesAreCaseSensitive, AsksTheFolderOrTheNearestOneAboveThatExists) {
  test::TempDir plain;
  test::CaseInsensitiveDir folding;
  VELMORANT_REQUIRE_CASE_INSENSITIVE_DIR(folding);
  ASSERT_FALSE(mkdirAll(folding.path("sub")));
  struct Case {
    std::string path;
    bool sensitive;
  } cases[] = {
      {plain.root(), true},
      {plain.path("not/made/yet"), true},
      {folding.root(), false},
      {folding.path("SUB"), false},
      {folding.path("sub/not/made"), false},
  };
  for (const auto& c : cases) {
    auto got = namesAreCaseSensitive(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().str();
    EXPECT_EQ(*got, c.sensitive) << c.path;
  }
  // The probe leaves nothing behind.
  EXPECT_EQ(*listDirectory(plain.root()), std::vector<std::string>{});
  EXPECT_EQ(*listDirectory(folding.root()), std::vector<std::string>{"sub"});
}

}  // namespace
}  // namespace velmorant::platform
