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

}  // namespace
}  // namespace velmorant::install
