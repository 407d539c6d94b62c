#include "process/singleton.h"

#include <fcntl.h>
#include <sys/file.h>

#include "core/format.h"
#include "core/path.h"
#include "layout/paths.h"

namespace velmorant::process {

Result<daemonSingletonGuard> acquireDaemonSingleton(std::string_view installRoot) {
  if (Error err = mkdirAll(layout::runtimeDir(installRoot), kDirMode)) return err;
  auto file =
      openFile(layout::singletonLockPath(installRoot), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (!file.ok()) return file.error();
  // flock locks belong to the open file description, so a second open in this
  // same process conflicts too: one daemon per root, even within one process.
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    (void)file->close();
    return errorf("daemon already owns installRoot %s", cleanPath(installRoot));
  }
  return daemonSingletonGuard(std::move(file).value());
}

void daemonSingletonGuard::Release() {
  if (!file_.valid()) return;
  (void)::flock(file_.get(), LOCK_UN);
  (void)file_.close();
}

}  // namespace velmorant::process
