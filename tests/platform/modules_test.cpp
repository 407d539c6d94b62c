// Where a Mac build finds its Qt modules: inside the app bundle, by path.
#include <gtest/gtest.h>

#include "platform/desktop.h"

namespace velmorant::platform {
namespace {

TEST(QtModules, FoundInTheBundlesPlugInsFolder) {
  struct Case {
    const char* executable;
    const char* want;
  };
  const Case cases[] = {
      {"/Applications/Velmorant.app/Contents/MacOS/velmorant-setup",
       "/Applications/Velmorant.app/Contents/PlugIns/velmorant_tray_qt.so"},
      {"/Applications/Velmorant.app/Contents/MacOS//./velmorant-setup",
       "/Applications/Velmorant.app/Contents/PlugIns/velmorant_tray_qt.so"},
      // Outside a bundle (the daemon's copy in the install root): beside it.
      {"/Users/a/Velmorant/daemon/runtime/velmorant-daemon",
       "/Users/a/Velmorant/daemon/runtime/velmorant_tray_qt.so"},
      {"/x/MacOS/velmorant-setup", "/x/MacOS/velmorant_tray_qt.so"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(darwin::bundledModulePath(c.executable, "velmorant_tray_qt.so"), c.want)
        << c.executable;
  }
}

}  // namespace
}  // namespace velmorant::platform
