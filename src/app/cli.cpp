/*
 * Parses the arguments into an Options record, chooses one mode from it and returns that mode's
 * result as the exit status. The order of the tests in run matters: self-update is looked at
 * before the daemon mode because it uses the same -daemon value, and the installer window is what
 * remains when no mode was asked for. Mistakes on the command line give 2, failures of the
 * headless install give 1. The headless install reports through callbacks that draw only when
 * standard error is a terminal.
 */
#include "app/cli.h"

#include <unistd.h>

#include <iostream>
#include <optional>

#include "app/flags.h"
#include "app/terminal_progress.h"
#include "core/path.h"
#include "core/text.h"
#include "daemon/daemon.h"
#include "gui/gui.h"
#include "install/procedure.h"
#include "layout/install_record.h"
#include "net/http.h"
#include "selfupdate/helper.h"

namespace velmorant::app {

namespace {

void writeStderr(const std::string& text) {
  std::cerr << text;
  std::cerr.flush();
}

// The install without a window. On a terminal it shows the progress and
// ends with the dashboard address; otherwise (scripts, logs) it prints only
// errors, and the install log keeps the details.
int headlessInstall(const std::string& root) {
  // Stays empty when standard error is not a terminal; the callbacks below test it and then do
  // nothing, so logs receive no progress drawing.
  std::optional<TerminalProgress> terminal;
  if (::isatty(STDERR_FILENO)) terminal.emplace(STDERR_FILENO, terminalColumns(STDERR_FILENO));
  auto progress = [&](double fraction) {
    if (terminal) terminal->progress(fraction);
  };
  auto status = [&](std::string_view line) {
    if (terminal) terminal->status(line);
  };
  auto fail = [&](const Error& e) {
    // The progress line is finished first, so that the error text does not land on it.
    if (terminal) terminal->finishLine();
    writeStderr(e.text() + "\n");
    return 1;
  };
  if (Error e = install::runInstallDarwin(root, progress, status)) return fail(e);
  // Reached only after the install succeeded. A failure to launch the daemon also gives status 1,
  // although the files are already in place by then.
  if (Error e = install::launchDaemonAfterInstall(root, true)) return fail(e);
  if (terminal) {
    terminal->finishLine();
    writeStderr("Дашборд: " + layout::dashboardURLFromInstall(root) + "\n");
  }
  return 0;
}

}  // namespace

// The set keeps the addresses of o's fields, so o must stay in place until parsing is done. Flags
// that are not given leave the defaults of Options.
void declareFlags(FlagSet& flags, Options& o) {
  flags.stringFlag("daemon", &o.daemon, "корень установки: режим демона (трей + webserver)");
  flags.boolFlag("open-browser", &o.openBrowser,
                 "открыть дашборд в браузере (первый запуск после установки)");
  flags.boolFlag("self-update", &o.selfUpdate, "запустить self-update демона");
  flags.stringFlag("self-update-payload", &o.selfUpdatePayload,
                   "путь к скачанному binary демона для self-update");
  flags.stringFlag("self-update-version", &o.selfUpdateVersion,
                   "целевая версия демона для self-update");
  flags.int64Flag("self-update-parent-pid", &o.selfUpdateParentPid,
                  "pid текущего демона для завершения перед заменой");
  flags.stringFlag("install", &o.install,
                   "установить в каталог без GUI и выйти (лог: <корень>/runtime/install.log)");
  flags.stringFlag("register", &o.registerRoot,
                   "только автозапуск + ярлык в меню Пуск + App Paths (корень установки, без "
                   "переустановки)");
}

int run(const std::vector<std::string>& args) {
  // Before any thread exists: the HTTP library's one-time set-up.
  net::globalInit();
  Options o;
  FlagSet flags(kProgramName);
  declareFlags(flags, o);

  std::string diagnostics;
  switch (flags.parse(args, diagnostics)) {
    case FlagSet::Outcome::Help:
      writeStderr(diagnostics);
      return 0;
    case FlagSet::Outcome::Error:
      writeStderr(diagnostics);
      return 2;
    case FlagSet::Outcome::Parsed:
      break;
  }

  // Each comparison counts as 0 or 1, so the sum is the number of modes asked for. -self-update is
  // left out of the count because it is combined with -daemon.
  int modes = (!o.daemon.empty()) + (!o.install.empty()) + (!o.registerRoot.empty());
  if (modes > 1) {
    writeStderr(std::string(kProgramName) +
                ": укажите не больше одного из -daemon, -install, -register\n");
    return 2;
  }

  if (o.selfUpdate) {
    std::int64_t targetVersion = 0;
    // A missing or blank version leaves the target at 0 and is no error; other text must parse as
    // a whole, or the run ends with 2 before the update starts.
    if (!trimSpace(o.selfUpdateVersion).empty()) {
      // The raw text is parsed: surrounding blanks make it invalid.
      auto parsed = parseDecimalInt64(o.selfUpdateVersion);
      if (!parsed) {
        writeStderr(std::string(kProgramName) + ": invalid self-update-version\n");
        return 2;
      }
      targetVersion = *parsed;
    }
    return selfupdate::runSelfUpdate(o.daemon, o.selfUpdatePayload, targetVersion,
                                     o.selfUpdateParentPid);
  }

  if (!o.daemon.empty()) return daemon::runDaemon(o.daemon, o.openBrowser);

  // The path is cleaned once here, so the install, the daemon launch and the dashboard address all
  // work from the same form of the root.
  if (!o.install.empty()) return headlessInstall(cleanPath(o.install));

  // The flag is declared on this platform too, so using it gives this message and status 1 instead
  // of an unknown-flag error.
  if (!o.registerRoot.empty()) {
    writeStderr("-register только для Windows\n");
    return 1;
  }

  return gui::runInstallerGUI(kProgramName);
}

}  // namespace velmorant::app
