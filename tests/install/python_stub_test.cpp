#include "install/python_stub.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "testutil/env.h"
#include "testutil/tempdir.h"

namespace velmorant::install {
namespace {

TEST(PythonStub, RefusedOnlyWhenTheStubRunsWithoutDeveloperTools) {
  test::TempDir dir;
  const std::string stub = dir.path("python3");
  ASSERT_FALSE(writeFile(stub, "#!/bin/sh\nexit 1\n", 0755));
  ASSERT_FALSE(mkdirAll(dir.path("bin")));
  struct Case {
    const char* name;
    const char* xcodeSelect;  // its script; null: not on PATH
    std::string python;
    std::string stubPath;
    bool refused;
  };
  const Case cases[] = {
      {"the stub, no tools", "#!/bin/sh\nexit 2\n", stub, stub, true},
      {"the stub, no xcode-select at all", nullptr, stub, stub, true},
      {"the stub, tools installed", "#!/bin/sh\necho /Library/Developer/CommandLineTools\n",
       stub, stub, false},
      {"another python (Homebrew's)", "#!/bin/sh\nexit 2\n", "/opt/homebrew/bin/python3", stub,
       false},
      {"a platform without a stub", "#!/bin/sh\nexit 2\n", stub, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool = dir.path("bin/xcode-select");
    (void)removePath(tool);
    if (c.xcodeSelect) {
      ASSERT_FALSE(writeFile(tool, c.xcodeSelect, 0755));
    }
    test::ScopedEnv path("PATH", dir.path("bin") + ":/usr/bin:/bin");
    Error e = refusePythonStub(c.python, c.stubPath, Context::background());
    if (c.refused) {
      EXPECT_EQ(e.text(), "нужен python3: " + stub +
                              " — заглушка без Command Line Tools (macOS: xcode-select --install "
                              "или brew install python@3.12)");
    } else {
      EXPECT_FALSE(e) << e.text();
    }
  }
#ifdef __linux__
  EXPECT_EQ(pythonStubPath(), "");
#endif
}

// python3 is taken from the first folder of the search path that holds one,
// except the stub while it would only ask for the Command Line Tools: then a
// later one (Homebrew's) is taken, and without one the stub's refusal tells
// what to install.
TEST(PythonStub, TheSearchPassesOverARefusedStub) {
  test::TempDir dir;
  for (const char* folder : {"bin", "usr-bin", "homebrew", "local", "empty"}) {
    ASSERT_FALSE(mkdirAll(dir.path(folder)));
  }
  const std::string stub = dir.path("usr-bin/python3");
  for (const char* python : {"usr-bin/python3", "homebrew/python3", "local/python3"}) {
    ASSERT_FALSE(writeFile(dir.path(python), "#!/bin/sh\nexit 0\n", 0755));
  }
  const std::string noTools = "#!/bin/sh\nexit 2\n";
  const std::string tools = "#!/bin/sh\necho /Library/Developer/CommandLineTools\n";
  struct Case {
    const char* name;
    std::string xcodeSelect, searchPath, stubPath, want;  // want "": refused
  } cases[] = {
      {"the stub first, no tools: Homebrew's", noTools,
       dir.path("usr-bin") + ":" + dir.path("homebrew") + ":" + dir.path("local"), stub,
       dir.path("homebrew/python3")},
      {"the stub first, tools installed: the system's", tools,
       dir.path("usr-bin") + ":" + dir.path("homebrew"), stub, stub},
      {"the user's own folder first", noTools, dir.path("local") + ":" + dir.path("usr-bin"), stub,
       dir.path("local/python3")},
      {"only the stub, no tools", noTools, dir.path("empty") + ":" + dir.path("usr-bin"), stub, ""},
      {"no stub on this platform", noTools, dir.path("usr-bin") + ":" + dir.path("homebrew"), "",
       stub},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(dir.path("bin/xcode-select"), c.xcodeSelect, 0755));
    test::ScopedEnv path("PATH", dir.path("bin") + ":/usr/bin:/bin");
    auto found = findPython3(Context::background(), c.searchPath, c.stubPath);
    if (c.want.empty()) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().text(), "нужен python3: " + stub +
                                          " — заглушка без Command Line Tools (macOS: "
                                          "xcode-select --install или brew install python@3.12)");
    } else {
      ASSERT_TRUE(found.ok()) << found.error().text();
      EXPECT_EQ(*found, c.want);
    }
  }
  auto none = findPython3(Context::background(), dir.path("empty"), stub);
  EXPECT_TRUE(none.error().isNotExist());
}

}  // namespace
}  // namespace velmorant::install
