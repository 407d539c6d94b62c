#include "install/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "platform/platform.h"
#include "testutil/env.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace velmorant::install {
namespace {

using platform::darwin::darwinPlistPath;
using platform::darwin::xmlEscape;
using platform::gnulinux::autostartEntryPath;
using platform::gnulinux::desktopExecArg;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// HOME and XDG_CONFIG_HOME in a temporary folder, and a PATH whose first
// directory holds a stub launchctl that appends its arguments, one call per
// line, to a log.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mkdirAll(tmp.path("home")));
    ASSERT_FALSE(mkdirAll(tmp.path("bin")));
    ASSERT_FALSE(mkdirAll(tmp.path("empty-bin")));
    ASSERT_FALSE(writeFile(tmp.path("bin/launchctl"),
                           "#!/bin/sh\necho \"$@\" >> '" + launchctlLog() + "'\n", 0755));
  }

  std::string launchctlLog() const { return tmp.path("launchctl.log"); }
  std::string launchctlCalls() const { return readFile(launchctlLog()).valueOr(""); }
  std::string plist() const {
    return tmp.path("home/Library/LaunchAgents/online.velmorant.daemon.plist");
  }
  std::string root() const { return tmp.path("root"); }
  // The service target that launchctl's enable and disable name.
  static std::string agentTarget() {
    return "gui/" + std::to_string(::getuid()) + "/online.velmorant.daemon";
  }

  // An install record as the installer writes it, with the given preference.
  void writeRecord(std::optional<bool> pref) const {
    ASSERT_FALSE(layout::writeInstallJSON(root(), root(), "2", "system", "Python 3.11.2\n", pref));
  }

  test::TempDir tmp;
  test::ScopedEnv home{"HOME", tmp.path("home")};
  test::ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
  test::ScopedEnv path{"PATH", tmp.path("bin") + ":" + envOr("PATH", "/usr/bin:/bin")};
};

// ---- the preference --------------------------------------------------------

TEST_F(Autostart, PreferenceReadsOnUnlessTheRecordSaysOff) {
  struct Row {
    const char* what;
    std::optional<std::string> recordText;  // nullopt: no install.json
    bool wantEnabled;
    bool wantError;
  };
  const Row rows[] = {
      {"no record", std::nullopt, true, true},
      {"damaged record", "{not json", true, true},
      {"key absent", R"({"install_root": "/r"})", true, false},
      {"on", R"({"autostart_enabled_bool": true})", true, false},
      {"off", R"({"autostart_enabled_bool": false})", false, false},
      {"off, key in other letter case", R"({"Autostart_Enabled_Bool": false})", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    test::TempDir dir;
    if (r.recordText) {
      ASSERT_FALSE(writeFile(dir.path("install.json"), *r.recordText));
    }
    AutostartPreference p = readAutostartPreference(dir.root());
    EXPECT_EQ(p.enabled, r.wantEnabled);
    EXPECT_EQ(static_cast<bool>(p.error), r.wantError) << p.error.str();
  }
}

TEST_F(Autostart, SettingThePreferenceKeepsTheRecordAndNeedsOne) {
  EXPECT_TRUE(setAutostartPreference(root(), false).isNotExist());
  EXPECT_FALSE(pathExists(layout::installJSONPath(root())));

  writeRecord(std::nullopt);
  const std::string givenRoot = root() + "/";
  ASSERT_FALSE(setAutostartPreference(givenRoot, false));
  auto rec = layout::readInstallJSON(root());
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->InstallRoot, givenRoot);
  EXPECT_EQ(rec->InstallerVersion, "2");
  EXPECT_EQ(rec->PythonKind, "system");
  EXPECT_EQ(rec->PythonVersion, "Python 3.11.2\n");
  EXPECT_EQ(rec->AutostartEnabled, std::optional<bool>(false));
  EXPECT_FALSE(readAutostartPreference(root()).enabled);
  // Storing the preference registers nothing by itself.
  EXPECT_EQ(launchctlCalls(), "");
}

TEST(AutostartDaemonArgs, CleanTheRoot) {
  EXPECT_EQ(autostartDaemonArgs("/opt/v//x/../Velmorant/"),
            (std::vector<std::string>{"-daemon", "/opt/v/Velmorant"}));
  EXPECT_EQ(autostartDaemonArgs("./rel/"), (std::vector<std::string>{"-daemon", "rel"}));
}

// ---- macOS: the LaunchAgent ----------------------------------------------

TEST(XmlEscape, OnlyAmpersandAndAngleBracketsChange) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"/Users/a/Library/Application Support/Velmorant",
       "/Users/a/Library/Application Support/Velmorant"},
      {"R&D", "R&amp;D"},
      {"<x>", "&lt;x&gt;"},
      {"&lt;", "&amp;lt;"},  // "&" first, so an entity-looking text stays literal
      {"quote\" and 'apostrophe'", "quote\" and 'apostrophe'"},
      {"Путь", "Путь"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(xmlEscape(in), want) << in;
}

TEST_F(Autostart, DarwinPlistIsExactAndEnabled) {
  const std::string program = "/Users/a&b/Velmorant/daemon/runtime/velmorant-daemon";
  const std::string rootArg = "/Users/a&b/it's \"here\"";
  ASSERT_FALSE(registerAutostartDarwinPlist(program, {"-daemon", rootArg}));
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>online.velmorant.daemon</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/Users/a&amp;b/Velmorant/daemon/runtime/velmorant-daemon</string>\n"
      "\t\t<string>-daemon</string>\n"
      "\t\t<string>/Users/a&amp;b/it's \"here\"</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(readFile(plist()).valueOr(""), want);
  // Enabled for the next login, not loaded: with RunAtLoad a load would
  // start a second daemon beside the one running now.
  EXPECT_EQ(launchctlCalls(), "enable " + agentTarget() + "\n");
  auto st = statPath(plist());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->st_mode & 0777, 0644u);
}

// Another reader of property lists, libplist's plistutil, takes the agent
// as written and gives it back unchanged through its binary form: the
// escaping holds and no key is lost or read differently.
TEST_F(Autostart, DarwinPlistRoundTripsThroughPlistutil) {
  const std::string plistutil = "/usr/bin/plistutil";
  if (!pathExists(plistutil)) GTEST_SKIP() << "plistutil (libplist-utils) is not installed";
  const std::string roots[] = {
      "/Users/u/Library/Application Support/Velmorant",
      "/Users/a&b/<tag> & &amp;",
      "/Users/u/it's \"quoted\"",
      "/Users/u/Путь установки",
  };
  for (const auto& r : roots) {
    SCOPED_TRACE(r);
    ASSERT_FALSE(registerAutostartDarwinPlist(joinPath(r, "daemon/runtime/velmorant-daemon"),
                                              autostartDaemonArgs(r)));
    const std::string binary = tmp.path("agent.bin");
    const std::string back = tmp.path("agent.xml");
    (void)removePath(binary);
    (void)removePath(back);
    // plistutil exits 0 also when it cannot read its input; only its output
    // file tells.
    auto toBinary = test::runProgram(plistutil, {"-i", plist(), "-f", "bin", "-o", binary});
    ASSERT_TRUE(pathExists(binary)) << toBinary.out << toBinary.err;
    auto toXML = test::runProgram(plistutil, {"-i", binary, "-f", "xml", "-o", back});
    ASSERT_TRUE(pathExists(back)) << toXML.out << toXML.err;
    EXPECT_EQ(readFile(back).valueOr("<none>"), readFile(plist()).valueOr(""));
  }
}

TEST_F(Autostart, DarwinApplyFollowsThePreference) {
  const auto& agent = platform::darwin::loginItem();

  // No preference in the record: on, the daemon of the root is registered.
  writeRecord(std::nullopt);
  ASSERT_FALSE(applyAutostartPreference(root() + "/", agent));
  std::string text = readFile(plist()).valueOr("");
  EXPECT_NE(text.find("\t\t<string>" + layout::daemonExePath(root()) +
                      "</string>\n"
                      "\t\t<string>-daemon</string>\n"
                      "\t\t<string>" +
                      root() + "</string>\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(launchctlCalls(), "enable " + agentTarget() + "\n");

  // Off: disabled (never unloaded: the job's process may be this daemon)
  // and the property list removed.
  ASSERT_FALSE(setAutostartPreference(root(), false));
  ASSERT_FALSE(applyAutostartPreference(root(), agent));
  EXPECT_FALSE(pathExists(plist()));
  EXPECT_EQ(launchctlCalls(), "enable " + agentTarget() + "\ndisable " + agentTarget() + "\n");

  // Off again with nothing registered: still fine.
  ASSERT_FALSE(applyAutostartPreference(root(), agent));
  EXPECT_FALSE(pathExists(plist()));
}

TEST_F(Autostart, DarwinUnregisterRemovesThePlistWithoutLaunchctl) {
  ASSERT_FALSE(registerAutostartDarwinPlist("/x/velmorant-daemon", {"-daemon", "/x"}));
  ASSERT_TRUE(pathExists(plist()));
  test::ScopedEnv noLaunchctl("PATH", tmp.path("empty-bin"));
  EXPECT_FALSE(unregisterLoginItem(platform::darwin::loginItem()));
  EXPECT_FALSE(pathExists(plist()));
  // Registering without launchctl writes the file and succeeds as well.
  EXPECT_FALSE(registerAutostartDarwinPlist("/x/velmorant-daemon", {"-daemon", "/x"}));
  EXPECT_TRUE(pathExists(plist()));
}

// The daemon registers at every start: an item already in place stays the
// same file (macOS tells the user of every new or changed login item), and
// only a change of its text writes it again.
TEST_F(Autostart, TheItemIsWrittenOnlyWhenItChanges) {
  const std::string entry = tmp.path("home/.config/autostart/online.velmorant.daemon.desktop");
  const std::pair<const platform::LoginItem*, std::string> items[] = {
      {&platform::darwin::loginItem(), plist()}, {&platform::gnulinux::loginItem(), entry}};
  for (const auto& [item, file] : items) {
    SCOPED_TRACE(file);
    // Every write is a new file renamed into place: a new inode.
    auto inode = [&file = file] {
      auto st = statPath(file);
      return st ? st->st_ino : ino_t{0};
    };
    ASSERT_FALSE(registerLoginItem(*item, "/a/velmorant-daemon", {"-daemon", "/a"}));
    const ino_t first = inode();
    ASSERT_NE(first, ino_t{0});
    ASSERT_FALSE(registerLoginItem(*item, "/a/velmorant-daemon", {"-daemon", "/a"}));
    EXPECT_EQ(inode(), first);

    ASSERT_FALSE(registerLoginItem(*item, "/b/velmorant-daemon", {"-daemon", "/b"}));
    EXPECT_NE(inode(), first);
    EXPECT_EQ(readFile(file).valueOr(""), item->text("/b/velmorant-daemon", {"-daemon", "/b"}));

    // A symbolic link in its place is replaced by the file itself.
    ASSERT_FALSE(removePath(file));
    ASSERT_FALSE(
        writeFile(tmp.path("elsewhere"), item->text("/b/velmorant-daemon", {"-daemon", "/b"})));
    ASSERT_EQ(::symlink(tmp.path("elsewhere").c_str(), file.c_str()), 0);
    ASSERT_FALSE(registerLoginItem(*item, "/b/velmorant-daemon", {"-daemon", "/b"}));
    auto st = lstatPath(file);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(S_ISREG(st->st_mode));
  }
  // launchctl is told at every registration all the same: "enable" is how a
  // service disabled meanwhile comes back.
  std::string enables;
  for (int i = 0; i < 4; ++i) enables += "enable " + agentTarget() + "\n";
  EXPECT_EQ(launchctlCalls(), enables);
}

TEST_F(Autostart, DamagedRecordChangesNoRegistration) {
  ASSERT_FALSE(mkdirAll(root()));
  ASSERT_FALSE(writeFile(layout::installJSONPath(root()), "{damaged"));
  EXPECT_TRUE(applyAutostartPreference(root(), platform::darwin::loginItem()));
  EXPECT_TRUE(applyAutostartPreference(root(), platform::gnulinux::loginItem()));
  EXPECT_FALSE(pathExists(tmp.path("home/Library")));
  EXPECT_FALSE(pathExists(tmp.path("home/.config")));
  EXPECT_EQ(launchctlCalls(), "");
}

TEST_F(Autostart, WithoutHomeEveryOperationNeedingThePathFails) {
  test::ScopedEnv noHome("HOME", std::nullopt);
  writeRecord(std::nullopt);
  EXPECT_EQ(darwinPlistPath().error().str(), "$HOME is not defined");
  EXPECT_EQ(autostartEntryPath().error().str(), "$HOME is not defined");
  for (const auto* item : {&platform::darwin::loginItem(), &platform::gnulinux::loginItem()}) {
    EXPECT_EQ(registerLoginItem(*item, "/x/d", {"-daemon", "/x"}).str(), "$HOME is not defined");
    EXPECT_EQ(unregisterLoginItem(*item).str(), "$HOME is not defined");
    EXPECT_EQ(applyAutostartPreference(root(), *item).str(), "$HOME is not defined");
  }
  EXPECT_EQ(launchctlCalls(), "");
}

TEST_F(Autostart, DarwinRegistrationIsTheStoredPreference) {
  const auto& agent = platform::darwin::loginItem();
  AutostartRegistration none = readAutostartRegistration(root(), agent);
  EXPECT_FALSE(none.registered);
  EXPECT_TRUE(none.error.isNotExist());

  writeRecord(std::nullopt);
  AutostartRegistration on = readAutostartRegistration(root(), agent);
  EXPECT_TRUE(on.registered);
  EXPECT_EQ(on.command, "");
  EXPECT_FALSE(on.error);

  ASSERT_FALSE(setAutostartPreference(root(), false));
  EXPECT_FALSE(readAutostartRegistration(root(), agent).registered);
  // Not inspected: no property list is needed for either answer.
  EXPECT_FALSE(pathExists(plist()));
}

// ---- Linux: the XDG autostart entry --------------------------------------

TEST_F(Autostart, LinuxEntryPathFollowsXdgConfigHome) {
  const std::string underHome = tmp.path("home/.config/autostart/online.velmorant.daemon.desktop");
  EXPECT_EQ(autostartEntryPath().valueOr(""), underHome);
  {
    test::ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path("cfg"));
    EXPECT_EQ(autostartEntryPath().valueOr(""),
              tmp.path("cfg/autostart/online.velmorant.daemon.desktop"));
  }
  {
    test::ScopedEnv relative("XDG_CONFIG_HOME", "relative/cfg");
    EXPECT_EQ(autostartEntryPath().valueOr(""), underHome);
  }
  {
    test::ScopedEnv noHome("HOME", std::nullopt);
    test::ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path("cfg"));
    EXPECT_TRUE(autostartEntryPath().ok());
  }
}

TEST(DesktopExecArg, QuotesReservedCharactersAndDoublesPercent) {
  // Right column: the bytes as they stand in the file.
  const std::pair<std::string, std::string> rows[] = {
      {"/usr/lib/velmorant/velmorant-daemon", "/usr/lib/velmorant/velmorant-daemon"},
      {"-daemon", "-daemon"},
      {"", R"("")"},
      {"/home/u/My Apps/Velmorant", R"("/home/u/My Apps/Velmorant")"},
      {"/home/u/it's", R"("/home/u/it's")"},
      {R"(/home/u/"q")", R"("/home/u/\\"q\\"")"},
      {"/home/u/$HOME", R"("/home/u/\\$HOME")"},
      {R"(/home/u/back\slash)", R"("/home/u/back\\\\slash")"},
      {"/home/u/tick`x`", R"("/home/u/tick\\`x\\`")"},
      {"/home/u/100%", "/home/u/100%%"},
      {"/home/u/50% off", R"("/home/u/50%% off")"},
      {"/home/u/%f", "/home/u/%%f"},
      {"/home/u/tab\there", R"("/home/u/tab\there")"},
      {"/home/u/line\nbreak", R"("/home/u/line\nbreak")"},
      {"/home/u/a;b|c&d", R"("/home/u/a;b|c&d")"},
      {"/home/u/~x", R"("/home/u/~x")"},
      {"/home/u/Путь", "/home/u/Путь"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(desktopExecArg(in), want) << in;
}

TEST_F(Autostart, LinuxEntryIsExactRegisteredInspectedAndRemoved) {
  const auto& entry = platform::gnulinux::loginItem();
  const std::string entryPath = tmp.path("home/.config/autostart/online.velmorant.daemon.desktop");
  writeRecord(std::nullopt);
  ASSERT_FALSE(applyAutostartPreference(root(), entry));

  const std::string exec =
      desktopExecArg(layout::daemonExePath(root())) + " -daemon " + desktopExecArg(root());
  EXPECT_EQ(readFile(entryPath).valueOr(""),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velmorant daemon\n"
            "Exec=" +
                exec +
                "\n"
                "Terminal=false\n"
                "NoDisplay=true\n"
                "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(statPath(entryPath)->st_mode & 0777, 0644u);
  EXPECT_EQ(launchctlCalls(), "");

  AutostartRegistration reg = readAutostartRegistration(root(), entry);
  EXPECT_TRUE(reg.registered);
  EXPECT_EQ(reg.command, exec);
  EXPECT_FALSE(reg.error);

  ASSERT_FALSE(setAutostartPreference(root(), false));
  ASSERT_FALSE(applyAutostartPreference(root(), entry));
  EXPECT_FALSE(pathExists(entryPath));
  reg = readAutostartRegistration(root(), entry);
  EXPECT_FALSE(reg.registered);
  EXPECT_EQ(reg.command, "");
  EXPECT_FALSE(reg.error);
  // Off with nothing registered is fine too.
  EXPECT_FALSE(applyAutostartPreference(root(), entry));
}

// The daemon rewrites the entry at every start while a session may be reading
// it: a reader sees one whole entry or the other, never an empty or cut one.
TEST_F(Autostart, RewritingTheEntryNeverShowsAPartialOne) {
  const auto& entry = platform::gnulinux::loginItem();
  const std::string entryPath = tmp.path("home/.config/autostart/online.velmorant.daemon.desktop");
  const std::vector<std::string> programs = {"/a/velmorant-daemon", "/bb/velmorant-daemon"};
  ASSERT_FALSE(registerLoginItem(entry, programs[0], {"-daemon", "/a"}));

  std::atomic<bool> done = false;
  std::vector<std::string> seen;
  std::thread reader([&] {
    while (!done) {
      std::string text = readFile(entryPath).valueOr("");
      if (text != entry.text(programs[0], {"-daemon", "/a"}) &&
          text != entry.text(programs[1], {"-daemon", "/a"})) {
        seen.push_back(text);
      }
    }
  });
  Error failed;
  for (int i = 0; i < 300 && !failed; ++i) {
    failed = registerLoginItem(entry, programs[i % 2], {"-daemon", "/a"});
  }
  done = true;
  reader.join();
  EXPECT_FALSE(failed) << failed.text();
  EXPECT_EQ(seen, std::vector<std::string>{});
  EXPECT_EQ(*listDirectory(dirName(entryPath)), std::vector<std::string>{baseName(entryPath)});
}

TEST(DesktopEntryExec, ReadsTheEntryGroupsExecKey) {
  using platform::gnulinux::desktopEntryExec;
  EXPECT_EQ(desktopEntryExec("[Desktop Entry]\nType=Application\nExec=a \"b c\"\n"), "a \"b c\"");
  EXPECT_EQ(desktopEntryExec("[Desktop Entry]\r\nExec = spaced\r\n"), "spaced");
  EXPECT_EQ(desktopEntryExec("[Desktop Entry]\nExecutable=no\nExec=yes\n"), "yes");
  EXPECT_EQ(desktopEntryExec("[Desktop Action x]\nExec=action\n[Desktop Entry]\nExec=main\n"),
            "main");
  EXPECT_EQ(desktopEntryExec("[Desktop Entry]\nName=n\n[Other]\nExec=other\n"), std::nullopt);
}

#if defined(__linux__)
TEST_F(Autostart, OnLinuxThePlatformInEffectIsTheXdgEntry) {
  const std::string entryPath = tmp.path("home/.config/autostart/online.velmorant.daemon.desktop");
  ASSERT_FALSE(registerAutostart("/x/velmorant-daemon", {"-daemon", "/x"}));
  EXPECT_TRUE(pathExists(entryPath));
  ASSERT_FALSE(unregisterAutostart());
  EXPECT_FALSE(pathExists(entryPath));
  EXPECT_EQ(launchctlCalls(), "");
}
#endif

// The entry as a real desktop launcher reads it: GLib's "gio launch" runs the
// Exec line, and a stub program records the arguments it received.
TEST_F(Autostart, LinuxExecLineRoundTripsThroughGio) {
  const std::string gio = "/usr/bin/gio";
  if (!pathExists(gio)) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  const std::string argsFile = tmp.path("received");
  const std::string stubDir = tmp.path("stub dir with 'quotes' & $dollar");
  ASSERT_FALSE(mkdirAll(stubDir));
  const std::string stub = joinPath(stubDir, "velmorant-daemon");
  ASSERT_FALSE(writeFile(stub,
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                             argsFile +
                             ".tmp'\n"
                             "mv '" +
                             argsFile + ".tmp' '" + argsFile + "'\n",
                         0755));
  const std::string roots[] = {
      "/home/u/.local/share/Velmorant", "/home/u/My Velmorant",
      "/home/u/it's \"quoted\"",        "/home/u/$HOME and ${X}",
      "/home/u/100% and %f %u %%",      "/home/u/back\\slash\\\\double",
      "/home/u/tick`id`;|&<>~*?#()",    "/home/u/tab\tand\nline",
      "/home/u/Путь установки",
  };
  for (const auto& r : roots) {
    SCOPED_TRACE(r);
    (void)removePath(argsFile);
    const std::string desktop = tmp.path("t.desktop");
    ASSERT_FALSE(
        writeFile(desktop, platform::gnulinux::autostartDesktopEntry(stub, {"-daemon", r})));
    test::RunResult run = test::runProgram(gio, {"launch", desktop});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // gio returns once the program is started; wait for its record.
    for (int i = 0; i < 200 && !pathExists(argsFile); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(pathExists(argsFile));
    EXPECT_EQ(readFile(argsFile).valueOr(""), std::string("-daemon") + '\0' + r + '\0');
  }
}

}  // namespace
}  // namespace velmorant::install
