#include "process/singleton.h"

#include <fcntl.h>
#include <sys/file.h>

#include "core/format.h"
#include "core/path.h"
#include "layout/paths.h"

namespace velmorant::process {

namespace {

constexpr std::string_view kInstallerLockFile = "install.lock";

// Creates runtime and takes the lock at `path`; `taken` is the error when
// anyone holds it.
Result<RootLock> lockInRoot(std::string_view installRoot, const std::string& path,
                            const std::string& taken) {
  if (Error err = mkdirAll(layout::runtimeDir(installRoot), kDirMode)) return err;
  auto lock = RootLock::tryTake(path);
  if (!lock) return lock.error();
  if (!lock->has_value()) return Error::New(taken);
  return std::move(lock->value());
}

}  // namespace

Result<std::optional<RootLock>> RootLock::tryTake(const std::string& path) {
  auto file = openFile(path, O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (!file.ok()) return file.error();
  // flock locks belong to the open file description, so a second open in this
  // same process conflicts too: one holder per root, even within one process.
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    (void)file->close();
    return std::optional<RootLock>();
  }
  return std::optional<RootLock>(RootLock(std::move(file).value()));
}

Result<daemonSingletonGuard> acquireDaemonSingleton(std::string_view installRoot) {
  return lockInRoot(installRoot, layout::singletonLockPath(installRoot),
                    velmorant::format("daemon already owns installRoot %s", cleanPath(installRoot)));
}

Result<RootLock> acquireInstallerLock(std::string_view installRoot) {
  return lockInRoot(installRoot, layout::runtimeFile(installRoot, kInstallerLockFile),
                    velmorant::format("another installer is already installing into %s; wait "
                                      "until it has finished",
                                      cleanPath(installRoot)));
}

void RootLock::Release() {
  if (!file_.valid()) return;
  (void)::flock(file_.get(), LOCK_UN);
  (void)file_.close();
}

}  // namespace velmorant::process
