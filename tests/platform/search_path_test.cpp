// Widening a search path with the folders where a Mac keeps the tools.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.h"

namespace velmorant::platform {
namespace {

TEST(SearchPath, FallbacksComeAfterTheInheritedFoldersAndOnlyOnce) {
  const std::vector<std::string> brew = darwin::toolSearchFallbacks();
  ASSERT_EQ(brew, (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      // What launchd gives a LaunchAgent.
      {"/usr/bin:/bin:/usr/sbin:/sbin",
       "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin"},
      // Already listed: kept where the user put it, not repeated.
      {"/usr/local/bin:/usr/bin", "/usr/local/bin:/usr/bin:/opt/homebrew/bin"},
      {"/opt/homebrew/bin:/usr/local/bin", "/opt/homebrew/bin:/usr/local/bin"},
      // A listed folder is matched whole, not as a prefix.
      {"/usr/local/bin/x", "/usr/local/bin/x:/opt/homebrew/bin:/usr/local/bin"},
      {"", "/opt/homebrew/bin:/usr/local/bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appendSearchPath(c.path, brew), c.want) << c.path;
  }
  EXPECT_EQ(appendSearchPath("/usr/bin", {}), "/usr/bin");
}

// The daemon and the installer search one path: the inherited one first,
// then this platform's fallbacks.
TEST(SearchPath, ToolSearchPathIsTheInheritedOneWidened) {
  const char* inherited = std::getenv("PATH");
  const std::string path = inherited ? inherited : "";
  EXPECT_EQ(toolSearchPath(), appendSearchPath(path, toolSearchFallbacks()));
  EXPECT_TRUE(toolSearchPath().starts_with(path));
}

}  // namespace
}  // namespace velmorant::platform
