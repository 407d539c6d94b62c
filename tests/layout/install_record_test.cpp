/*
 * Checks the install record, the copying of executables, the dashboard URL and the install paths
 * against real files in a temporary directory. Tests that touch disk write a file, call the
 * function under test and read the result back from disk, so content, mode and directory listing
 * count as well as the returned Error. The default path test works on the process environment
 * instead, and its steps depend on their order.
 */
#include "layout/install_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "layout/paths.h"
#include "platform/platform.h"
#include "testutil/tempdir.h"

namespace velmorant::layout {
namespace {

// The last argument is an optional: empty leaves its key out, while false is a value and must be
// written as a fifth key.
TEST(InstallRecord, FourKeysWithoutThePreferenceFiveWithIt) {
  test::TempDir dir;
  ASSERT_FALSE(writeInstallJSON(dir.root(), dir.root(), "2", "system", "Python 3.11.7\n", {}));
  auto v = json::parse(*readFile(dir.path("install.json")));
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->size(), 4u);
  std::vector<std::string> keys;
  // Keys are compared in the order items() yields them, so an extra, renamed or reordered key
  // fails.
  for (auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"install_root", "installer_version", "python_kind",
                                            "python_version"}));

  ASSERT_FALSE(writeInstallJSON(dir.root(), dir.root(), "2", "system", "x", false));
  auto rec = readInstallJSON(dir.root());
  ASSERT_TRUE(rec.ok());
  // Must come back as a set optional holding false, not as an empty one.
  EXPECT_EQ(rec->AutostartEnabled, std::optional<bool>(false));
  EXPECT_EQ(json::parse(*readFile(dir.path("install.json")))->size(), 5u);
}

TEST(InstallRecord, UnknownKeysAreReadAndDroppedOnTheNextWrite) {
  test::TempDir dir;
  ASSERT_FALSE(writeFile(dir.path("install.json"),
                         R"({"install_root": "/r", "installer_version": "2", "extra": 1})"));
  auto rec = readInstallJSON(dir.root());
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->InstallRoot, "/r");
  EXPECT_EQ(rec->PythonKind, "");
  // The record is passed back field by field, so a key with no field in it, such as "extra", has
  // no way into the new file.
  ASSERT_FALSE(writeInstallJSON(dir.root(), rec->InstallRoot, rec->InstallerVersion,
                                rec->PythonKind, rec->PythonVersion, rec->AutostartEnabled));
  EXPECT_EQ(readFile(dir.path("install.json"))->find("extra"), std::string::npos);
}

TEST(InstallRecord, RewriteKeepsTheFileModeAndReadErrorsPassThrough) {
  test::TempDir dir;
  ASSERT_FALSE(writeFile(dir.path("install.json"), "{}"));
  // The mode is narrowed before the rewrite, so a replacement created with default permissions
  // would fail the check below.
  ASSERT_EQ(::chmod(dir.path("install.json").c_str(), 0600), 0);
  ASSERT_FALSE(writeInstallJSON(dir.root(), dir.root(), "2", "system", "v", {}));
  EXPECT_EQ(statPath(dir.path("install.json"))->st_mode & 0777, 0600u);

  auto missing = readInstallJSON(dir.path("nowhere"));
  EXPECT_TRUE(missing.error().isNotExist());
  // Broken JSON must come back as an error, not as a record with empty fields.
  ASSERT_FALSE(writeFile(dir.path("install.json"), "{"));
  EXPECT_FALSE(readInstallJSON(dir.root()).ok());
}

TEST(CopyExecutable, ReplacesThroughARenameAndKeepsAnExistingMode) {
  test::TempDir dir;
  std::string src = dir.path("src");
  std::string dst = dir.path("root/daemon/runtime/velmorant-daemon");
  ASSERT_FALSE(writeFile(src, "short"));
  // The parents root/daemon/runtime do not exist yet; the copy has to make them.
  ASSERT_FALSE(copyExecutableTo(src, dst));
  EXPECT_EQ(*readFile(dst), "short");
  EXPECT_EQ(statPath(dst)->st_mode & 0777, 0755u);

  // An existing longer target: no trailing bytes remain, its mode stays.
  ASSERT_FALSE(writeFile(dst, "a much longer old content"));
  // 0700 differs from the 0755 a new target gets, so the check tells a kept mode from a default
  // one.
  ASSERT_EQ(::chmod(dst.c_str(), 0700), 0);
  ASSERT_FALSE(copyExecutableTo(src, dst));
  EXPECT_EQ(*readFile(dst), "short");
  EXPECT_EQ(statPath(dst)->st_mode & 0777, 0700u);
  // Exactly one name may remain: a temporary file left beside the target would fail here.
  EXPECT_EQ(*listDirectory(dirName(dst)), std::vector<std::string>{"velmorant-daemon"});

  // A missing source must fail before the target is touched, so the earlier content is still
  // there.
  Error missing = copyExecutableTo(dir.path("nosuch"), dst);
  EXPECT_TRUE(missing.isNotExist());
  EXPECT_EQ(*readFile(dst), "short");
}

TEST(CopyExecutable, WorksWhileTheTargetRuns) {
  test::TempDir dir;
  std::string dst = dir.path("sleeper");
  ASSERT_FALSE(copyExecutableTo("/bin/sleep", dst));
  // The shell puts the sleeper in the background and returns at once; $! saves its pid for the
  // kill below.
  std::string cmd = dst + " 5 & echo $! > " + dir.path("pid");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Writing a running executable in place would fail with "text file busy".
  EXPECT_FALSE(copyExecutableTo("/bin/true", dst));
  std::string kill = "kill $(cat " + dir.path("pid") + ")";
  (void)std::system(kill.c_str());
}

TEST(DashboardURL, FromInstall) {
  struct Case {
    const char* config;  // nullptr: no file
    const char* want;
  };
  // Without a usable port (no file, bad JSON, port 0 or absent) the whole default URL is expected,
  // even if host and path are set. With a port, an empty or absent host and an absent path fall
  // back one by one. Blanks and a missing slash pass through unchanged, and an IPv6 host gets
  // brackets.
  const Case cases[] = {
      {nullptr, "http://127.0.0.1:7332/webserver/"},
      {"{invalid", "http://127.0.0.1:7332/webserver/"},
      {R"({"host": "h", "port": 0, "dashboard_path": "/d/"})", "http://127.0.0.1:7332/webserver/"},
      {R"({"host": "h", "dashboard_path": "/d/"})", "http://127.0.0.1:7332/webserver/"},
      {R"({"host": "", "port": 8080})", "http://127.0.0.1:8080/webserver/"},
      {R"({"host": " h ", "port": 8080, "dashboard_path": "dash"})", "http:// h :8080dash"},
      {R"({"port": 9, "updates": "ignored"})", "http://127.0.0.1:9/webserver/"},
      {R"({"host": "::1", "port": 8080})", "http://[::1]:8080/webserver/"},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    if (c.config) {
      ASSERT_FALSE(mkdirAll(webserverDir(root.root())));
      ASSERT_FALSE(writeFile(webserverConfigPath(root.root()), c.config));
    }
    // Streaming a null char pointer is undefined, hence the substitute text for the row without a
    // file.
    EXPECT_EQ(dashboardURLFromInstall(root.root()), c.want) << (c.config ? c.config : "no file");
  }
}

// Trailing and doubled slashes and a leading "./" disappear, but a relative root stays relative.
TEST(Paths, RootsAreJoinedAndCleaned) {
  EXPECT_EQ(venvPython("root/"), "root/WEBSERVER/.venv/bin/python");
  EXPECT_EQ(webserverPython("/r//"), "/r/WEBSERVER/.venv/bin/python");
  EXPECT_EQ(venvPip("./r"), "r/WEBSERVER/.venv/bin/pip");
  EXPECT_EQ(webserverMain("r"), "r/WEBSERVER/webserver.py");
  EXPECT_EQ(daemonLogPath("/r/"), "/r/runtime/daemon.log");
  EXPECT_EQ(daemonExePath("r"), "r/daemon/runtime/velmorant-daemon");
}

TEST(Paths, DefaultInstallPathFollowsHome) {
  const char* oldHome = std::getenv("HOME");
  // The value is copied because a later setenv may invalidate the pointer getenv returned;
  // afterwards that pointer only tells whether HOME was set.
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(platform::darwin::defaultInstallPath(),
            "/home/u/Library/Application Support/Velmorant");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(platform::gnulinux::defaultInstallPath(), "/home/u/.local/share/Velmorant");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  // XDG_DATA_HOME wins over HOME, which is still set here.
  EXPECT_EQ(platform::gnulinux::defaultInstallPath(), "/data/Velmorant");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(platform::darwin::defaultInstallPath(), "/Applications/Velmorant");
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace velmorant::layout
