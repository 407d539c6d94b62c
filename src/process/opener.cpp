#include "process/opener.h"

#include "platform/platform.h"
#include "process/process.h"

namespace velmorant::process {

namespace {

void startDetached(platform::Command opener) {
  Command cmd;
  cmd.program = std::move(opener.program);
  cmd.args = std::move(opener.args);
  auto started = Process::start(std::move(cmd));
  // No feedback by design; a started opener is reaped in the background.
  if (started.ok()) started->detach();
}

}  // namespace

void openURLInBrowser(std::string_view address) {
  if (address.empty()) return;
  startDetached(platform::openURLCommand(address));
}

void openLogInEditor(std::string_view path) { startDetached(platform::openInEditorCommand(path)); }

}  // namespace velmorant::process
