/*
 * Checks the path helpers on text alone: a table drives cleanPath, and single calls compare
 * joinPath, baseName and dirName with literal results.
 */
#include "core/path.h"

#include <gtest/gtest.h>

namespace velmorant {
namespace {

TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"./x/../y/", "y"},
      {"/../x", "/x"},
      {"../x", "../x"},
      {"../../x/..", "../.."},
      {"a/b/../../..", ".."},
      {"/a/b/../c", "/a/c"},
      {"//a//", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Path, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath(std::string("root/"), "WEBSERVER", ".venv"), "root/WEBSERVER/.venv");
  EXPECT_EQ(joinPath("", "a", "", "b"), "a/b");
  // With nothing but empty elements the result stays empty, unlike cleanPath(""), which gives ".".
  EXPECT_EQ(joinPath("", ""), "");
  // Joining gives "/r/../x" before cleaning; ".." removes "r", which leaves "/x".
  EXPECT_EQ(joinPath("/r", "../x"), "/x");
}

TEST(Path, BaseAndDir) {
  EXPECT_EQ(baseName("/a/b/c.cpp"), "c.cpp");
  EXPECT_EQ(baseName("a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(dirName("/a/b/c"), "/a/b");
  EXPECT_EQ(dirName("c"), ".");
  EXPECT_EQ(dirName("/c"), "/");
}

}  // namespace
}  // namespace velmorant
