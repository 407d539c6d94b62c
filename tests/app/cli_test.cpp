// The executable's command line as a user meets it.
#include <gtest/gtest.h>

#include "core/files.h"
#include "testutil/env.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace velmorant {
namespace {

// Compared as a whole with the program's error output, so a change to a flag's name, order,
// description or spacing must be repeated here. The flags are listed alphabetically, each
// description after a line break, four spaces and a tab.
const char* const kUsage =
    "Usage of velmorant-setup:\n"
    "  -daemon string\n    \tкорень установки: режим демона (трей + webserver)\n"
    "  -install string\n    \tустановить в каталог без GUI и выйти (лог: "
    "<корень>/runtime/install.log)\n"
    "  -open-browser\n    \tоткрыть дашборд в браузере (первый запуск после установки)\n"
    "  -register string\n    \tтолько автозапуск + ярлык в меню Пуск + App Paths (корень "
    "установки, "
    "без переустановки)\n"
    "  -self-update\n    \tзапустить self-update демона\n"
    "  -self-update-parent-pid int\n    \tpid текущего демона для завершения перед заменой\n"
    "  -self-update-payload string\n    \tпуть к скачанному binary демона для self-update\n"
    "  -self-update-version string\n    \tцелевая версия демона для self-update\n";

// Runs the real executable as a child process and gives each test its own temporary directory.
class CommandLine : public ::testing::Test {
 protected:
  // The child gets the temporary root as its directory, which is why the relative root "r" used
  // further down is found again under dir.
  test::RunResult run(const std::vector<std::string>& args) {
    return test::runProgram(test::productionExecutable(), args, dir.root());
  }
  // GoogleTest builds a new fixture for each test, so the directory starts empty. The checks for
  // an empty listing depend on that.
  test::TempDir dir;
};

TEST_F(CommandLine, ParseErrorsPrintTheUsageAndExit2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // One case for each kind of mistake: unknown flag, bad number, missing value, bad switch value.
  // "--nosuch" is reported with a single dash, so both spellings share one message.
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-self-update-parent-pid", "abc"},
       "invalid value \"abc\" for flag -self-update-parent-pid: parse error"},
      {{"-daemon"}, "flag needs an argument: -daemon"},
      {{"-open-browser=x"}, "invalid boolean value \"x\" for -open-browser: parse error"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitStatus, 2) << c.message;
    // Message and usage both go to the error stream, leaving standard output empty for callers
    // that read it.
    EXPECT_EQ(r.err, c.message + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLine, HelpExits0) {
  for (const char* h : {"-h", "-help"}) {
    auto r = run({h});
    EXPECT_EQ(r.exitStatus, 0);
    // Help that was asked for prints the same text to the same stream as a mistake does; the exit
    // status is what tells them apart.
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST_F(CommandLine, AtMostOneModeAndNothingTouched) {
  struct Case {
    std::vector<std::string> args;
  };
  // The pairs cover both ways of writing a value, and the last one shows that adding -self-update
  // does not lift the limit on modes.
  const Case cases[] = {
      {{"-daemon", "a", "-install", "b"}},
      {{"-install", "b", "-register", "c"}},
      {{"-daemon=a", "-register=c", "-self-update"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitStatus, 2);
    // The whole output is this one line: unlike a parse error, a conflict of modes does not print
    // the usage.
    EXPECT_EQ(r.err, "velmorant-setup: укажите не больше одного из -daemon, -install, -register\n");
    // An empty listing shows that the refusal comes before a root such as "a" or "b" is created.
    EXPECT_EQ(*listDirectory(dir.root()), std::vector<std::string>{});
  }
}

TEST_F(CommandLine, RegisterIsRefused) {
  auto r = run({"-register", "x"});
  // Status 1, not 2: the command line itself is well formed, but the mode is refused on this
  // platform.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "-register только для Windows\n");
  EXPECT_EQ(*listDirectory(dir.root()), std::vector<std::string>{});
}

TEST_F(CommandLine, SelfUpdateVersionIsParsedUntrimmed) {
  // A blank before, a blank after, a letter, a fraction, and 2^63, which is one more than a signed
  // 64-bit number can hold.
  for (const char* v : {" 7", "7 ", "v7", "1.2", "9223372036854775808"}) {
    auto r = run({"-self-update", "-self-update-version", v});
    EXPECT_EQ(r.exitStatus, 2) << v;
    // Neither a root nor a payload is given, yet the version is what gets reported, so it has to
    // be checked before those two.
    EXPECT_EQ(r.err, "velmorant-setup: invalid self-update-version\n");
  }
}

TEST_F(CommandLine, SelfUpdateRefusesWithoutRootOrPayload) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The root is asked for before the payload. In the last case the version is blank and is not
  // reported as invalid, unlike " 7" in the test above, so the missing payload is what shows.
  const Case cases[] = {
      {{"-self-update"}, "velmorant-setup: -daemon required for -self-update\n"},
      // The helper runs, with no root, instead of the installation.
      {{"-self-update", "-install", "r", "-self-update-payload", "p"},
       "velmorant-setup: -daemon required for -self-update\n"},
      {{"-self-update", "-daemon", "r", "-self-update-version", "  "},
       "velmorant-setup: -self-update-payload required\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitStatus, 2) << c.message;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(*listDirectory(dir.root()), std::vector<std::string>{});
  }
}

TEST_F(CommandLine, SelfUpdateWithAMissingPayloadReportsInTheStateDocument) {
  // The root "r" does not exist yet, so the program has to create it and its runtime directory in
  // order to leave the report.
  auto r = run({"-self-update", "-daemon=r", "-self-update-payload=gone", "-self-update-version=7",
                "-self-update-parent-pid=0"});
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err, "velmorant-setup: self-update payload missing: gone\n");
  // Compares the exact bytes: two-space indent, fixed key order and no line break at the end. The
  // version asked for appears although the update failed, and the system's reason is kept apart
  // from the short detail.
  EXPECT_EQ(*readFile(dir.path("r/runtime/daemon_update_state.json")),
            "{\n  \"status\": \"error\",\n  \"version_int\": 7,\n  \"available_version_int\": 0,\n"
            "  \"detail\": \"self-update payload missing\",\n"
            "  \"error\": \"stat gone: no such file or directory\"\n}");
}

TEST_F(CommandLine, WithoutADisplayTheWindowModeNamesTheInstallWithoutAWindow) {
  // All three are cleared because a desktop session, or a Qt platform chosen in the environment of
  // whoever runs the tests, would change the outcome.
  test::ScopedEnv display("DISPLAY", std::nullopt);
  test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  test::ScopedEnv platform("QT_QPA_PLATFORM", std::nullopt);
  // -open-browser is not a mode of its own, so alone it leads to the installation window just as
  // an empty command line does.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-open-browser"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err,
              "velmorant-setup: нет дисплея для окна установки (не заданы DISPLAY и "
              "WAYLAND_DISPLAY); установка без окна: velmorant-setup -install ROOT\n");
  }
  // A display that is named but cannot be reached: the same advice, no abort.
  test::ScopedEnv absent("DISPLAY", ":4711");
  auto r = run({});
  EXPECT_EQ(r.exitStatus, 1);
  // Only the start and the end are compared, since the text between them may differ from one
  // system to another.
  EXPECT_TRUE(r.err.starts_with("velmorant-setup: окно установки не открылось")) << r.err;
  EXPECT_TRUE(r.err.ends_with("; установка без окна: velmorant-setup -install ROOT\n")) << r.err;
  // Checked once at the end, for all the runs above together.
  EXPECT_EQ(*listDirectory(dir.root()), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmorant
