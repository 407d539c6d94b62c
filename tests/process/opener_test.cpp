#include "process/opener.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"
#include "process/helpers.h"
#include "testutil/tempdir.h"

namespace velmorant::process {
namespace {

// A stub opener first on PATH that appends one line per start to a record
// file: its arguments, each followed by "|", then its process group.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkdirAll(dir.path("bin")).ok());
    const std::string script =
        "#!/bin/sh\n"
        "line=$(printf '%s|' \"$@\")\n"
        "set -- $(ps -o pgid= -p $$)\n"
        "printf '%s\\n' \"${line}pgid=$1\" >> \"$VELMORANT_RECORD\"\n";
    for (const auto& program :
         {platform::openURLCommand("x").program, platform::openInEditorCommand("x").program}) {
      ASSERT_TRUE(writeFile(dir.path("bin/" + program), script, 0755).ok());
    }
  }

  static std::string expectedLine(const platform::Command& c) {
    std::string line;
    for (const auto& a : c.args) line += a + "|";
    return line + "pgid=" + std::to_string(::getpgid(0)) + "\n";
  }

  // The record once every started opener has ended and been reaped.
  std::string recordWhenSettled() {
    EXPECT_TRUE(test::eventually([] { return test::childrenOfThisProcess().empty(); }))
        << "an opener stayed behind (running or a zombie)";
    auto r = readFile(record);
    return r.ok() ? *r : std::string();
  }

  test::TempDir dir;
  std::string record = dir.path("record");
  test::ScopedEnv path{"PATH", dir.path("bin") + ":/usr/bin:/bin"};
  test::ScopedEnv recordVar{"VELMORANT_RECORD", record};
};

TEST_F(OpenerTest, BrowserGetsTheAddressInTheCallersGroup) {
  const std::string url = "http://127.0.0.1:7332/webserver/";
  openURLInBrowser(url);
  ASSERT_TRUE(test::eventually([&] { return pathExists(record); }));
  EXPECT_EQ(recordWhenSettled(), expectedLine(platform::openURLCommand(url)));
}

TEST_F(OpenerTest, EditorGetsThePath) {
  const std::string log = dir.path("runtime/daemon.log");  // need not exist
  openLogInEditor(log);
  ASSERT_TRUE(test::eventually([&] { return pathExists(record); }));
  EXPECT_EQ(recordWhenSettled(), expectedLine(platform::openInEditorCommand(log)));
}

TEST_F(OpenerTest, EmptyAddressStartsNothing) {
  openURLInBrowser("");
  openURLInBrowser("https://velmorant.test/");
  ASSERT_TRUE(test::eventually([&] { return pathExists(record); }));
  EXPECT_EQ(recordWhenSettled(), expectedLine(platform::openURLCommand("https://velmorant.test/")));
}

TEST_F(OpenerTest, MissingOpenerIsIgnored) {
  test::ScopedEnv noOpener("PATH", dir.path("empty"));
  openURLInBrowser("http://127.0.0.1:7332/");
  openLogInEditor("/tmp/x.log");
  EXPECT_TRUE(test::childrenOfThisProcess().empty());
  EXPECT_FALSE(pathExists(record));
}

}  // namespace
}  // namespace velmorant::process
